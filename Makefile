# The whole set-up on a fresh Debian 12 machine:
#   make test              install dependencies, build (Debug, ASan+UBSan), run every test
#   make run               install dependencies, build Release, start the tray application
#                          (no cloud configured: says so and runs `make demo`)
#   make run ARGS=--mcp    install dependencies, build Release, serve ~/Tessaline over MCP
#   make demo              the tray application against a fake cloud, in build/demo/home
#   make bench             build Release and run the benchmarks
#   make fuzz              build the fuzz targets (clang) and run each for 10 minutes
#   make soak              build (Debug) and run the reliability stages at soak counts
#                          (TESSALINE_SOAK=1: many runs, seeds and kills; hours, not minutes)
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps test run demo bench fuzz soak build-debug configure-release build-release format clean

# Set-up and build output goes to standard error: in `make run ARGS=--mcp`
# standard output belongs to the protocol alone.
deps:
	@scripts/install-deps >&2

build-debug: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=ON -DTESSALINE_TESTS=ON -DTESSALINE_STAGE_TIMEOUT_SCALE=1 >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALINE_TESTS=OFF -DTESSALINE_BENCH=ON >&2

build-release: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) >&2

test: build-debug
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The reliability stages at soak counts; their time-outs grow to match (the
# next `make test` sets them back).
soak: deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALINE_SANITIZE=ON -DTESSALINE_TESTS=ON -DTESSALINE_STAGE_TIMEOUT_SCALE=30 >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)
	@cd $(DEBUG_DIR) && TESSALINE_SOAK=1 ctest -L reliability --output-on-failure -j $(JOBS)

# The program alone: starting it never waits for the benchmarks to build.
# A fresh clone knows no cloud (neither SUPABASE_URL in the environment nor
# TESSALINE_SUPABASE_URL in the CMake cache): the tray then shows the demo,
# so the first command shows the whole product. MCP mode works on the local
# folder alone and starts as asked.
run: configure-release
	@if echo " $(ARGS) " | grep -q -- ' --mcp ' || [ -n "$$SUPABASE_URL" ] || \
	    grep -q '^TESSALINE_SUPABASE_URL:STRING=.' $(RELEASE_DIR)/CMakeCache.txt; then \
	  cmake --build $(RELEASE_DIR) -j $(JOBS) --target tessaline >&2 && \
	  exec $(RELEASE_DIR)/app/tessaline $(ARGS); \
	else \
	  echo "No cloud is configured (SUPABASE_URL, or TESSALINE_SUPABASE_URL when building):" \
	       "starting the demo instead." >&2; \
	  exec $(MAKE) --no-print-directory demo; \
	fi

# The tray application against a fake cloud with a small organisation, in a
# throwaway home (build/demo/home, emptied at every start) on a private bus
# and keyring: nothing reaches the member's own workspace or keyring.
demo: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target tessaline_demo >&2
	@$(RELEASE_DIR)/testing/demo/tessaline-demo --home build/demo/home

bench: build-release
	@bench/run $(RELEASE_DIR)

# Two targets at a time; new corpus inputs and findings stay in build/fuzz
# (fuzz/run merge folds the corpus into fuzz/corpus).
fuzz: deps
	@fuzz/run long build/fuzz

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format-14 -i

clean:
	@rm -rf build
