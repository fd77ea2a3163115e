// The first full sync of a workspace of 10,000 items (bodies of 1-3 KB, with
// metadata) from the fake cloud over loopback, through the API client and the
// sync engine into an empty folder and store; beside it the floor of the same
// work done plainly: decoding the same reply pages, writing the same files
// atomically and inserting the same rows in one SQLite transaction. The goal
// is to stay within twice the floor. Then a cycle with nothing to do on that
// workspace: the goal is under 1 ms, with no item file written. The
// fake cloud's own serving of the pages is measured apart, since the floor
// does not include it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "api/SyncStateAPI.h"
#include "app/CloudSyncOperations.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncOrchestrator.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"
#include "platform/json/Json.h"
#include "platform/time/Scheduler.h"
#include "testing/FakeCloud.h"

namespace {
namespace fs = std::filesystem;
using namespace tessaline;

// The fill of the fake cloud, the two count checks and the items-per-second figures all use this
// number, so changing it here keeps them in step.
constexpr int kItems = 10'000;

// Makes a new folder with a unique name and hands it to the caller, who has to remove it. mkdtemp
// overwrites the six X characters in place, so the pattern must be a writable string, and
// afterwards it holds the real path.
fs::path freshFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaline-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The cloud, filled once for every benchmark of the run.
testsupport::FakeCloud& cloud() {
    // The lambda runs once, on the first call, and the object is never deleted, so no destructor
    // runs for it at exit. BM_FullInitialSync and BM_CycleWithNoChange call cloud() ahead of their
    // loops, which keeps the filling out of their times.
    static testsupport::FakeCloud* instance = [] {
        auto* fake = new testsupport::FakeCloud();
        std::vector<core::Space> spaces = {
            fake->addSpace("unit", "Platform"), fake->addSpace("unit", "Growth"),
            fake->addSpace("project", "Apollo"), fake->addSpace("member", "Me")};
        const char* types[] = {"task", "goal", "document", "decision"};
        const char* statuses[] = {"open", "in-progress", "done"};
        // The fixed seed gives the same body lengths in every run, between 1024 and 3071
        // characters, so results can be compared from run to run.
        std::mt19937 random(7);
        for (int i = 0; i < kItems; ++i) {
            // Space, type, status and body letter all follow from i. Item 5 goes to spaces[1]
            // (Growth) as a "goal" (5 % 4 = 1), is "done" (5 % 3 = 2) and has a body made of the
            // letter f.
            core::ContentItem item = fake->createItem(
                spaces[static_cast<std::size_t>(i) % spaces.size()], types[i % 4],
                "Item " + std::to_string(i) + ": a title", statuses[i % 3],
                std::string(1024 + random() % 2048, 'a' + static_cast<char>(i % 26)));
            // createItem is given neither priority nor metadata, so both are set on this local
            // item and handed back through putItem below.
            item.priority = "medium";
            // An integer, an array and a boolean, so that encoding and decoding meet more than one
            // kind of metadata value.
            item.metadata = core::Metadata{
                {"estimate", core::AnyCodableValue(std::int64_t{i % 13})},
                {"labels", core::AnyCodableValue(core::AnyCodableValue::Array{"auth", "p1"})},
                {"reviewed", core::AnyCodableValue(i % 2 == 0)},
            };
            fake->putItem(item);
        }
        return fake;
    }();
    return *instance;
}

// Each call builds a client of its own, with the token already set, so callers share the fake
// cloud but no client object.
std::shared_ptr<api::APIClient> makeClient() {
    auto client = std::make_shared<api::APIClient>(
        cloud().functionsURL(), api::APIClient::Options{.log = platform::Logger()});
    client->setAccessToken("bench-token");
    return client;
}

// One member's client over the fake cloud, in a fresh folder.
struct Client {
    // The initialisers run in the order the members are declared: the folder must exist before the
    // store and the workspace take paths inside it. The body then builds the dependencies, the
    // engine and the orchestrator, each needing the one before.
    Client()
        : folder(freshFolder()),
          store(std::make_shared<core::SQLiteLocalStore>((folder / "state.db").string())),
          workspace(std::make_shared<core::ConcreteWorkspaceManager>(folder / "acme")),
          scheduler(platform::makeThreadScheduler()) {
        // The suppressPath callback captures this, so a Client must stay at one address for as
        // long as the engine may call it. The benchmarks hold it in a unique_ptr or as a local and
        // never move it.
        core::SyncEngineDependencies deps{
            .localStore = store,
            .workspaceManager = workspace,
            .suppressPath = [this](const std::string&) { ++suppressed; },
            .unsuppressPath = [](const std::string&) {},
            .attachmentSyncEngine = std::make_shared<core::AttachmentSyncEngine>(),
            .attachmentManager = std::make_shared<core::AttachmentManager>(folder / "acme"),
        };
        // This has to come before deps is moved into the engine. The CloudSyncOperations object is
        // a temporary that is gone after this statement, so nothing put into deps may point back
        // to it.
        app::CloudSyncOperations(makeClient()).fill(deps);
        engine = std::make_shared<core::ConcreteSyncEngine>(
            std::move(deps), core::SyncEngineEnvironment{.log = platform::Logger(),
                                                         .clock = platform::systemClock(),
                                                         .scheduler = scheduler,
                                                         .announceConflicts = [](std::int64_t) {}});
        // The orchestrator gets the same store and scheduler as the engine, so both work on one
        // state and stopping that scheduler stops it for both.
        orchestrator = std::make_shared<core::SyncOrchestrator>(engine, store, scheduler);
    }
    // The scheduler is stopped before the folder goes, so that its work does not run on a tree
    // being deleted. The error code overload keeps remove_all from throwing out of a destructor.
    ~Client() {
        scheduler->stop();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Must stay the first member, since store and workspace are initialised from it.
    fs::path folder;
    std::shared_ptr<core::SQLiteLocalStore> store;
    std::shared_ptr<core::ConcreteWorkspaceManager> workspace;
    std::shared_ptr<platform::Scheduler> scheduler;
    std::shared_ptr<core::ConcreteSyncEngine> engine;
    std::shared_ptr<core::SyncOrchestrator> orchestrator;
    // Raised by the suppressPath callback on each call. BM_CycleWithNoChange sets it back to zero
    // after the first sync and reports what the cycles add.
    std::int64_t suppressed = 0;
};

void BM_FullInitialSync(benchmark::State& state) {
    const platform::Uuid org = cloud().organization().id;
    for (auto _ : state) {
        state.PauseTiming();
        // A sync is a first one only against an empty folder and store, so every iteration gets a
        // new Client, built while the clock is stopped.
        auto client = std::make_unique<Client>();
        state.ResumeTiming();

        core::SyncResult result = client->engine->performFullSync(org);

        state.PauseTiming();
        // Success alone is not enough: the download count must be the full 10,000, or a sync that
        // fetched less would pass for a fast one.
        if (!result.isSuccess() || result.asSuccess().itemsDownloaded != kItems)
            state.SkipWithError(("full sync: " + result.debugText()).c_str());
        // Destroyed while the clock is stopped, because this stops the scheduler and deletes
        // 10,000 files.
        client.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The same pages as the full sync receives, fetched once outside the timing.
std::vector<platform::HttpResponse> snapshotPages() {
    auto client = makeClient();
    std::vector<platform::HttpResponse> pages;
    // Empty for the first request, which asks for the start of the snapshot; afterwards it holds
    // the cursor from the page just received.
    std::optional<std::string> cursor;
    do {
        api::SyncStateRequest request{.orgId = cloud().organization().id,
                                      .protocolVersion = api::SyncStateAPI::kProtocolVersion,
                                      .pageCursor = cursor,
                                      .limit = api::SyncStateAPI::kPageSize};
        // The reply is kept undecoded, because BM_Floor_DecodeWriteInsert decodes it inside its
        // own timing.
        pages.push_back(client->get(api::SyncStateAPI::kPath, request.queryItems()));
        // Parsed only to find the next cursor, not turned into a SyncStateResponse. This parse is
        // part of the time of BM_Loopback_FetchSnapshotPages.
        const platform::Json page = platform::parseJson(pages.back().body);
        // Clearing the old cursor is what ends the loop: a last page without "page_cursor" leaves
        // it empty. If the old value stayed, the same page would be requested forever.
        cursor.reset();
        if (page.contains("page_cursor"))
            cursor = page.at("page_cursor").get<std::string>();
    } while (cursor);
    return pages;
}

// What the fake cloud's serving adds to the full sync: the same pages asked
// for over loopback and answered, without decoding them.
void BM_Loopback_FetchSnapshotPages(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(snapshotPages());
}

// An absent value is stored as an empty string, not as SQL NULL.
std::string text(const std::optional<std::string>& value) {
    return value.value_or("");
}

// Each item row, and beside it the hash of the file written for the item:
// the sync keeps both, so the floor does too.
void insertRows(const fs::path& database, const std::vector<core::ContentItem>& items,
                const std::vector<std::string>& fileHashes) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("open");
    sqlite3_exec(
        db,
        "CREATE TABLE items (id TEXT PRIMARY KEY, content_id TEXT, slug TEXT, type_key TEXT,"
        " title TEXT, status TEXT, priority TEXT, body TEXT, metadata TEXT, space_type TEXT,"
        " space_id TEXT, version INTEGER, created_at TEXT, updated_at TEXT);"
        "CREATE TABLE bases (id TEXT PRIMARY KEY, hash TEXT)",
        nullptr, nullptr, nullptr);
    // Both insert loops share this one transaction. Without it SQLite would commit each of the
    // 20,000 rows by itself, and the floor would mostly measure commits.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // Prepared once and reused for every row, so the SQL is parsed a single time. The 14
    // placeholders are the 11 text fields below, the version and two dates.
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert,
                       nullptr);
    for (const core::ContentItem& item : items) {
        // The order must match the first 11 columns of the table, since the values are bound by
        // position.
        const std::string fields[] = {
            item.id.upper(),
            item.contentId,
            text(item.slug),
            item.typeKey,
            item.title,
            text(item.status),
            text(item.priority),
            text(item.body),
            item.metadata ? core::encodeMetadata(*item.metadata).dump() : "",
            item.spaceType,
            item.spaceId.upper()};
        // SQLite numbers parameters from 1. After the 11 fields column is 12, so version takes 12,
        // created_at 13 and updated_at 14.
        int column = 1;
        for (const std::string& field : fields)
            sqlite3_bind_text(insert, column++, field.c_str(), static_cast<int>(field.size()),
                              SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, column++, item.version);
        const std::string created =
            item.createdAt
                ? platform::formatISO8601(*item.createdAt, platform::FractionDigits::three)
                : "";
        const std::string updated =
            item.updatedAt
                ? platform::formatISO8601(*item.updatedAt, platform::FractionDigits::three)
                : "";
        sqlite3_bind_text(insert, column++, created.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, column++, updated.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            throw std::runtime_error("insert");
        // A statement that has been stepped must be reset before new values can be bound to it for
        // the next row.
        sqlite3_reset(insert);
    }
    // The variable is reused for the second statement, so the first is finalised here; an
    // unfinalised one would also keep sqlite3_close from closing the database.
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(db, "INSERT INTO bases VALUES (?,?)", -1, &insert, nullptr);
    // Item i is paired with hash i, so both lists must be in the same order. The loop ends with
    // the shorter one.
    for (std::size_t i = 0; i < items.size() && i < fileHashes.size(); ++i) {
        const std::string id = items[i].id.upper();
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, fileHashes[i].c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            throw std::runtime_error("insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void BM_Floor_DecodeWriteInsert(benchmark::State& state) {
    const std::vector<platform::HttpResponse> pages = snapshotPages();
    auto client = makeClient();
    // The spaces are read from the first page alone, so that page must carry them. An item naming
    // a space not listed there makes spaces.at throw.
    core::SyncStateResponse first = client->decodeReply<core::SyncStateResponse>(pages.front());
    std::unordered_map<platform::Uuid, core::Space> spaces;
    for (const auto& space : *first.spaces)
        spaces.emplace(space.spaceId, space);
    // The file bytes and paths, prepared outside the timing.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& page : pages) {
        const core::SyncStateResponse reply = client->decodeReply<core::SyncStateResponse>(page);
        for (const auto& item : *reply.content) {
            // Naming and serialising happen here, so the floor times neither. The entries follow
            // page order, the same order in which the timed loop collects items, and that makes
            // the hashes line up in insertRows.
            files.emplace_back(
                core::WorkspaceFileNaming::relativePath(item, spaces.at(item.spaceId)),
                core::MarkdownSerializer::serialize(item));
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = freshFolder();
        state.ResumeTiming();

        std::vector<core::ContentItem> items;
        for (const auto& page : pages) {
            core::SyncStateResponse reply = client->decodeReply<core::SyncStateResponse>(page);
            // Items are moved out of the reply, which is dropped after each page, so their bodies
            // are not copied.
            for (auto& item : *reply.content)
                items.push_back(std::move(item));
        }
        std::vector<std::string> hashes;
        hashes.reserve(files.size());
        for (const auto& [relative, bytes] : files) {
            const fs::path target = folder / "acme" / relative;
            // Called for every file, though most folders exist by then; this cost is counted in
            // the floor.
            fs::create_directories(target.parent_path());
            platform::writeFileAtomically(target, bytes);
            hashes.push_back(platform::sha256Hex(bytes));
        }
        insertRows(folder / "floor.db", items, hashes);

        state.PauseTiming();
        if (items.size() != kItems)
            state.SkipWithError("not every item decoded");
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Counts files written, moved in or created below a folder (every sub-folder
// watched), read after the work.
class WriteCounter {
  public:
    // inotify does not watch sub-folders by itself, so each existing one gets its own watch here;
    // folders created later are not watched. IN_NONBLOCK lets take() return once the queue is
    // empty instead of waiting.
    explicit WriteCounter(const fs::path& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // A file written under a temporary name and renamed shows up under its final name as
        // IN_MOVED_TO; one written in place shows up as IN_CLOSE_WRITE.
        const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE;
        inotify_add_watch(fd_, root.c_str(), mask);
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory())
                inotify_add_watch(fd_, entry.path().c_str(), mask);
    }
    ~WriteCounter() { ::close(fd_); }
    // Item files (".md") changed since the last call.
    std::int64_t take() {
        std::int64_t count = 0;
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[65536];
        ssize_t length = 0;
        while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                // Events vary in length: a header of 16 bytes plus len bytes of padded name. With
                // a len of 16 the next event starts 32 bytes on.
                at += sizeof(inotify_event) + event->len;
                // An event about the watched folder itself has no name and a len of 0. Matches are
                // counted per event, so one file can count more than once.
                if (event->len > 0 && std::string(event->name).ends_with(".md"))
                    ++count;
            }
        }
        return count;
    }

  private:
    int fd_;
};

void BM_CycleWithNoChange(benchmark::State& state) {
    const platform::Uuid org = cloud().organization().id;
    Client client;
    if (!client.engine->performFullSync(org).isSuccess()) {
        state.SkipWithError("the full sync failed");
        return;
    }
    // Created after the full sync, so that the item folders exist to be watched and the writes of
    // that sync are not counted.
    WriteCounter counter(client.folder / "acme");
    client.suppressed = 0;
    std::int64_t written = 0;
    for (auto _ : state) {
        core::SyncResult result = client.orchestrator->performSyncCycle(org);
        state.PauseTiming();
        if (!result.isSuccess())
            state.SkipWithError(result.debugText().c_str());
        written += counter.take();
        state.ResumeTiming();
    }
    // Both counters are totals over all the cycles, not averages for one.
    state.counters["itemFilesWritten"] = static_cast<double>(written);
    state.counters["pathsSuppressed"] = static_cast<double>(client.suppressed);
}

// The fixed count keeps the library from choosing its own, which would repeat the costly untimed
// setup until enough timed work had been gathered.
BENCHMARK(BM_FullInitialSync)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Floor_DecodeWriteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Loopback_FetchSnapshotPages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CycleWithNoChange)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
