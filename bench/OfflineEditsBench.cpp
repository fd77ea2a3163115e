// The start of a session: 10,000 item files unchanged since the program last
// ran are checked against their stored rows, against reading the front
// matter of the same files alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/AppState.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/time/MainQueue.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"
#include "testing/time/ManualScheduler.h"

namespace {

using namespace tessaline;

// Sets up a session start with nothing to do: item files on disk and, in a local store, rows made
// from the same items. One benchmark has AppState check the files against the rows, the other only
// reads the files and parses their front matter, which gives a cost to compare with. Both use the
// Setup that the first call to setup() builds, and neither changes the files, so their order does
// not matter.
constexpr int kFiles = 10000;

struct Setup {
    // Members are initialised in the order they are declared: root needs dir, and the scheduler
    // needs the clock.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tessaline-bench-offline-" + std::to_string(::getpid()));
    std::filesystem::path root = dir / "Tessaline" / "acme";
    // A clock set by hand, starting 480,000 hours, or 20,000 days, after the zero of Instant, so
    // no time read from it depends on when the benchmark runs.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Instant{} + std::chrono::hours(480000));
    std::shared_ptr<platform::ManualScheduler> scheduler =
        std::make_shared<platform::ManualScheduler>(clock);
    std::shared_ptr<platform::WorkerPool> workers = platform::makeThreadWorkerPool();
    platform::Uuid orgId = platform::Uuid::random();
    std::shared_ptr<core::SQLiteLocalStore> store;
    // Lets the plain reading benchmark go straight to the files without walking the folders.
    std::vector<std::filesystem::path> files;

    Setup() {
        // A folder left by an earlier process with the same id could hold an old database and
        // stray files.
        std::filesystem::remove_all(dir);
        core::Space space{};
        space.spaceType = "unit";
        space.spaceName = "Growth";
        space.spaceId = platform::Uuid::random();
        space.permission = "write";
        std::vector<core::ContentItem> items;
        for (int i = 0; i < kFiles; ++i) {
            core::ContentItem item{};
            item.id = platform::Uuid::random();
            char contentId[32];
            // Gives TSK-GRO-000001 up to TSK-GRO-010000, 14 characters, well within the buffer.
            std::snprintf(contentId, sizeof contentId, "TSK-GRO-%06d", i + 1);
            item.contentId = contentId;
            item.slug = "item-" + std::to_string(i);
            item.typeKey = "task";
            item.title = "Item " + std::to_string(i);
            item.status = "open";
            item.body = std::string(600, 'b');
            item.spaceType = "unit";
            item.spaceId = space.spaceId;
            item.version = 3;
            // Not computed from the body, so hashing the body would not give this value.
            item.contentHash = "the cloud's hash";
            auto path = root / core::WorkspaceFileNaming::relativePath(item, space);
            std::filesystem::create_directories(path.parent_path());
            // The unnamed stream closes at the end of the statement, so the file is complete
            // before the next step.
            std::ofstream(path) << core::MarkdownSerializer::serialize(item);
            files.push_back(path);
            items.push_back(item);
        }
        // The database lies beside Tessaline, outside root, and its folder exists by now because
        // writing the files created it.
        store = std::make_shared<core::SQLiteLocalStore>((dir / "state.db").string(), clock);
        core::SyncStateResponse seed{};
        seed.spaces = std::vector<core::Space>{space};
        seed.content = items;
        // Without these rows there would be nothing for the files to be compared with.
        store->applyFullSync(seed, orgId);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void MarkOfflineEdits(benchmark::State& bench) {
    Setup& s = setup();
    auto state = app::AppState::create(app::AppState::Services{
        .mainQueue = std::make_shared<platform::ManualMainQueue>(s.clock),
        .clock = s.clock,
        .scheduler = s.scheduler,
        .workers = s.workers,
        .localStore = s.store,
    });
    for (auto _ : bench)
        state->markOfflineEdits(s.orgId, s.root);
    // Checked after the timed loop: the result only counts if all the files were found unchanged.
    if (!s.store->fetchDirtyFiles().empty())
        bench.SkipWithError("an unchanged file was taken for an edit");
    state->shutdown();
}

void ReadFrontMatterAlone(benchmark::State& bench) {
    Setup& s = setup();
    for (auto _ : bench) {
        for (const auto& path : s.files) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            // Reads the whole file, body included, although only the front matter is parsed.
            text << in.rdbuf();
            benchmark::DoNotOptimize(core::MarkdownSerializer::parseFrontMatter(text.str()));
        }
    }
}

// A fixed count means no trial runs to find one: three passes are 30,000 files.
BENCHMARK(MarkOfflineEdits)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReadFrontMatterAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
