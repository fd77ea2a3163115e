# The whole set-up on a fresh Debian 12 machine:
#   make test              install dependencies, build (Debug, ASan+UBSan), run every test
#   make run ARGS=--mcp    install dependencies, build Release, start tessaline
#   make bench             build Release and run the benchmarks
#   make fuzz              build the fuzz targets (clang) and run each for 10 minutes
#   make soak              build (Debug) and run the reliability stages at soak counts
#                          (TESSALINE_SOAK=1: many runs, seeds and kills; hours, not minutes)
JOBS ?= $(shell nproc)
DEBUG_DIR := build/debug
RELEASE_DIR := build/release

.PHONY: deps test run bench fuzz soak build-debug configure-release build-release format clean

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
run: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target tessaline >&2
	@$(RELEASE_DIR)/app/tessaline $(ARGS)

bench: build-release
	@bench/run $(RELEASE_DIR)

# Two targets at a time; new corpus inputs and findings stay in build/fuzz
# (fuzz/run merge folds the corpus into fuzz/corpus).
fuzz: deps
	@fuzz/run long build/fuzz

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
