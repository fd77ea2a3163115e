// A branch switch in the workspace folder: one batch of 10,000 deletions and
// 10,000 creations, half of them files moved between status folders, handled
// as the watcher hands it over, against the store writes it leads to made
// alone on the same kind of store.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "app/AppState.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/time/MainQueue.h"
#include "testing/FakeCloud.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"
#include "testing/time/ManualScheduler.h"

namespace {

using namespace tessaline;
using Type = desktop::FileChangeEvent::EventType;

// The deletions in a batch and also its creations, so a batch has 20,000 events.
constexpr int kFiles = 10000;

// The batch together with the store writes it should lead to: 5,000 "deleted", 5,000 "modified"
// and 5,000 "created" marks, so 15,000 in all, and 5,000 tombstones. One benchmark hands over the
// events, the other makes the writes directly.
struct Workload {
    std::vector<desktop::FileChangeEvent> events;
    // What handling the batch writes.
    std::vector<std::pair<std::string, std::string>> marks;
    std::vector<std::pair<std::string, core::ContentItem>> tombstones;
};

struct Setup {
    std::filesystem::path dir;
    std::filesystem::path root;
    // A fixed time, 480,000 hours or 20,000 days after the clock's epoch. The queue and the
    // scheduler below are built from this clock, so it has to be declared before them.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Instant{} + std::chrono::hours(480000));
    std::shared_ptr<platform::ManualMainQueue> queue =
        std::make_shared<platform::ManualMainQueue>(clock);
    std::shared_ptr<platform::ManualScheduler> scheduler =
        std::make_shared<platform::ManualScheduler>(clock);
    std::shared_ptr<platform::WorkerPool> workers = platform::makeThreadWorkerPool();
    testsupport::FakeCloud cloud;
    std::vector<core::ContentItem> items;
    core::Space space;

    Setup() {
        dir = std::filesystem::temp_directory_path() /
              ("tessaline-bench-events-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind.
        std::filesystem::remove_all(dir);
        root = dir / "Tessaline" / "acme";
        space.spaceType = "unit";
        space.spaceName = "Growth";
        space.spaceId = platform::Uuid::random();
        space.permission = "write";
        for (int i = 0; i < kFiles; ++i) {
            core::ContentItem item{};
            item.id = platform::Uuid::random();
            char contentId[32];
            // Six digits with leading zeros: item 0 becomes "TSK-GRO-000001", 14 characters, well
            // within the buffer.
            std::snprintf(contentId, sizeof contentId, "TSK-GRO-%06d", i + 1);
            item.contentId = contentId;
            item.slug = "item-" + std::to_string(i);
            item.typeKey = "task";
            item.title = "Item";
            item.status = "open";
            item.spaceType = "unit";
            item.spaceId = space.spaceId;
            item.version = 3;
            items.push_back(item);
        }
    }
    ~Setup() { std::filesystem::remove_all(dir); }

    // Removes the database file of that name and seeds a new one with the space and all items, so
    // each iteration starts from the same rows and without marks from the one before.
    std::shared_ptr<core::SQLiteLocalStore> freshStore(const std::string& name) {
        auto path = dir / name;
        std::filesystem::remove(path);
        auto store = std::make_shared<core::SQLiteLocalStore>(path.string(), clock);
        core::SyncStateResponse seed{};
        seed.spaces = std::vector<core::Space>{space};
        seed.content = items;
        store->applyFullSync(seed, cloud.organization().id);
        return store;
    }

    // The first half of the files moved from "open" to "done"; the second
    // half gone, with as many new files in their place.
    Workload workload() const {
        Workload load;
        // All deletions come before the first creation, so a moved file is seen to vanish long
        // before it turns up again. These are paths only; no file is written for them.
        for (int i = 0; i < kFiles; ++i) {
            auto path = root / core::WorkspaceFileNaming::relativePath(items[i], space);
            load.events.push_back({.path = path, .type = Type::deleted});
            // Only the second half is gone for good and gets a mark and a tombstone. For a moved
            // file the old path is expected to leave neither.
            if (i >= kFiles / 2) {
                load.marks.emplace_back(path.string(), "deleted");
                load.tombstones.emplace_back(path.string(), items[i]);
            }
        }
        for (int i = 0; i < kFiles; ++i) {
            std::filesystem::path path;
            if (i < kFiles / 2) {
                auto old = root / core::WorkspaceFileNaming::relativePath(items[i], space);
                // Going up twice drops the file name and the status folder: from "tasks/open/x.md"
                // to "tasks", then down to "tasks/done/x.md".
                path = old.parent_path().parent_path() / "done" / old.filename();
                // A moved file belongs to an item the store already knows, so its new path counts
                // as modified, while the unknown files below count as created.
                load.marks.emplace_back(path.string(), "modified");
            } else {
                path =
                    root / "units/growth/content/tasks/open" / ("new-" + std::to_string(i) + ".md");
                load.marks.emplace_back(path.string(), "created");
            }
            load.events.push_back({.path = path, .type = Type::created});
        }
        return load;
    }
};

// Built on first use and shared by both benchmarks, so they work on the same items and the same
// paths.
Setup& setup() {
    static Setup instance;
    return instance;
}

std::shared_ptr<app::AppState> signedInState(const std::shared_ptr<core::SQLiteLocalStore>& store) {
    Setup& s = setup();
    auto client = std::make_shared<api::APIClient>(
        s.cloud.functionsURL(), api::APIClient::Options{.log = platform::Logger()});
    auto state = app::AppState::create(app::AppState::Services{
        .mainQueue = s.queue,
        .clock = s.clock,
        .scheduler = s.scheduler,
        .workers = s.workers,
        .log = platform::Logger(s.clock).to(platform::makeFileLogSink(s.dir / "bench.log"),
                                            {.timeStamp = true}),
        .workspacePath = s.dir / "Tessaline",
        .apiClient = client,
        .localStore = store,
    });
    // The initial sync without an orchestrator only chooses the organisation.
    state->performInitialSync();
    // The workers are real threads that answer through the manual queue, so one drain may come too
    // early and find nothing. It is repeated until an organisation is chosen and no sync is
    // running.
    while (!state->currentOrg() || state->syncState().kind == app::AppSyncStatus::Kind::syncing)
        s.queue->runUntilIdle();
    return state;
}

void HandleFileEvents(benchmark::State& bench) {
    Setup& s = setup();
    Workload load = s.workload();
    for (auto _ : bench) {
        // Seeding the store and signing in stay outside the timing; handling the batch is what is
        // measured.
        bench.PauseTiming();
        auto store = s.freshStore("handled.db");
        auto state = signedInState(store);
        bench.ResumeTiming();
        state->handleFileEvents(load.events, s.root);
        bench.PauseTiming();
        // Read directly after the call without draining the queue, so the 15,000 marks must be in
        // the store by the time handleFileEvents() returns.
        if (store->fetchDirtyFiles().size() != load.marks.size())
            bench.SkipWithError("the batch left other dirty entries than expected");
        state->shutdown();
        bench.ResumeTiming();
    }
}

// The baseline: the same marks and tombstones written one call at a time, with no application
// state around the store.
void StoreWritesAlone(benchmark::State& bench) {
    Setup& s = setup();
    Workload load = s.workload();
    for (auto _ : bench) {
        bench.PauseTiming();
        auto store = s.freshStore("alone.db");
        bench.ResumeTiming();
        for (const auto& [path, change] : load.marks)
            store->markDirty(path, change);
        for (const auto& [path, item] : load.tombstones)
            store->recordDeletedContent(path, item.id, item.version);
        // The marks are read back within the timing, and the count is kept in use so that the
        // compiler cannot discard it.
        benchmark::DoNotOptimize(store->fetchDirtyFiles().size());
    }
}

// The count is fixed at three because the library would otherwise repeat until enough measured
// time had gathered, and every repeat seeds another store of 10,000 items outside the timing.
BENCHMARK(HandleFileEvents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StoreWritesAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
