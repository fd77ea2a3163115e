// A full sync of 10,000 realistic items into a fresh store and the fetch that
// reads them back, beside the floor: the same rows inserted with one bare
// prepared statement in one transaction.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/store/ColumnConversions.h"
#include "core/store/SQLiteLocalStore.h"
#include "platform/uuid/Uuid.h"

namespace {

using tessaline::core::AnyCodableValue;
using tessaline::core::ContentItem;
using tessaline::core::ContentItemRecord;
using tessaline::core::Metadata;
using tessaline::core::SQLiteLocalStore;
using tessaline::core::SyncStateResponse;
using tessaline::platform::Instant;
using tessaline::platform::Uuid;

// Measures writing and reading back a large sync through SQLiteLocalStore, and the same rows
// written through the plain SQLite API as a lower bound. One snapshot and one organisation id are
// made on first use and shared by the benchmarks, so they all handle the same items. The writing
// benchmarks give each iteration a new folder and database, because rows from an earlier pass
// would change the work; the fetch benchmark fills one store and reads it repeatedly.
constexpr int kItems = 10000;

// The rows are stored and fetched under this id, so it has to be the same one throughout the
// process.
const Uuid& organisation() {
    static const Uuid org = Uuid::random();
    return org;
}

// The generator comes by reference so that its sequence moves on; a copy would give the same text
// at each call.
std::string paragraph(std::mt19937& random, int words) {
    static const char* kWords[] = {"ship",   "the",     "onboarding", "flow",     "before",
                                   "review", "with",    "design",     "and",      "metrics",
                                   "for",    "Q3",      "launch",     "customer", "feedback",
                                   "notes",  "blocked", "on",         "API"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i)
            text += ' ';
        // The bound follows the table's size, so words can be added or removed freely.
        text += kWords[random() % std::size(kWords)];
    }
    return text;
}

// Items shaped like a team's workspace: a Markdown body of one to three
// kilobytes, a handful of metadata fields of every kind, and the usual dates.
SyncStateResponse makeSnapshot() {
    // A fixed seed repeats the same texts and choices in each run; the ids come from
    // Uuid::random() and differ.
    std::mt19937 random(42);
    Instant base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    std::vector<Uuid> spaces, members;
    for (int i = 0; i < 12; ++i)
        spaces.push_back(Uuid::random());
    for (int i = 0; i < 40; ++i)
        members.push_back(Uuid::random());

    SyncStateResponse response{
        .mode = "full", .latestSeq = kItems, .hasMore = false, .needsFullSync = false};
    // content is optional and starts out empty; it needs a list before items can be added through
    // the arrow below.
    response.content.emplace();
    for (int n = 0; n < kItems; ++n) {
        ContentItem item{.id = Uuid::random(),
                         .contentId = "TSK-GRO-" + std::to_string(100000 + n),
                         .typeKey = "task",
                         .title = paragraph(random, 6)};
        item.slug = "item-" + std::to_string(n);
        // Items whose index divides by 3 are done, 3334 of the 10,000; the rest are in progress.
        item.status = n % 3 ? "in_progress" : "done";
        item.priority = "high";
        item.assignedTo = members[random() % members.size()];
        std::string body = "## Context\n\n";
        // random() % 10 is 0 to 9, so a body has 4 to 13 paragraphs of 30 words.
        int paragraphs = 4 + static_cast<int>(random() % 10);
        for (int p = 0; p < paragraphs; ++p)
            body += paragraph(random, 30) + "\n\n";
        body += "- [ ] follow up https://example.com/docs/" + std::to_string(n) + "\n";
        item.body = body;
        // Covers an integer, a fraction, a list, a nested object and a string, so converting
        // metadata meets each of these kinds. The fractions are 0, 0.25, 0.5 and 0.75, which a
        // double holds exactly.
        item.metadata = Metadata{
            {"estimate", static_cast<std::int64_t>(random() % 13)},
            {"confidence", 0.25 * static_cast<double>(random() % 4)},
            {"labels", AnyCodableValue::Array{"growth", "q3", "web/app"}},
            {"customer", AnyCodableValue::Object{{"name", "Acme"}, {"tier", 2}, {"beta", true}}},
            {"link", "https://example.com/tickets/" + std::to_string(n)},
        };
        // Due dates run from 1 January to 30 December 2024, as 2024 is a leap year and the offset
        // stops at 364 days.
        item.dueDate = base + std::chrono::days{n % 365};
        item.spaceType = "unit";
        item.spaceId = spaces[random() % spaces.size()];
        item.version = 1 + n % 7;
        // A run of 64 equal letters from a to f: item 7 gets 64 times b.
        item.contentHash = std::string(64, 'a' + n % 6);
        item.createdBy = members[random() % members.size()];
        item.createdAt = base + std::chrono::minutes{n};
        item.updatedBy = item.createdBy;
        // Twice the offset of the creation time, so no item is updated before it was created.
        item.updatedAt = base + std::chrono::minutes{2 * n};
        response.content->push_back(std::move(item));
    }
    return response;
}

const SyncStateResponse& snapshot() {
    static const SyncStateResponse response = makeSnapshot();
    return response;
}

class ScratchFolder {
  public:
    // The process id and a random id together give each folder its own name, also within one
    // process.
    ScratchFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("tessaline-bench-" + std::to_string(::getpid()) + "-" + Uuid::random().lower())) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

void check(int code, sqlite3* db) {
    // A statement that returns no rows ends with SQLITE_DONE, the others here with SQLITE_OK. Any
    // other code throws with the connection's latest message, so call this right after the call it
    // checks.
    if (code != SQLITE_OK && code != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_ApplyFullSyncAndFetch(benchmark::State& state) {
    // Fetched ahead of the loop, so building the snapshot is not timed.
    const auto& response = snapshot();
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        auto store = std::make_unique<SQLiteLocalStore>(folder.file("state.db"));
        state.ResumeTiming();

        store->applyFullSync(response, organisation());
        auto items = store->fetchContentItems(organisation());
        // Guards against a fast time that comes from losing rows.
        if (items.size() != kItems)
            state.SkipWithError("items went missing");
        benchmark::DoNotOptimize(items);

        state.PauseTiming();
        // Closes the database with the clock stopped, and before the folder, which is destroyed at
        // the end of the iteration, deletes its files.
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The two halves of the above, apart.
void BM_ApplyFullSync(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        auto store = std::make_unique<SQLiteLocalStore>(folder.file("state.db"));
        state.ResumeTiming();
        store->applyFullSync(snapshot(), organisation());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_FetchContentItems(benchmark::State& state) {
    // Declared before the store and so destroyed after it: the database is closed by the time its
    // folder is removed.
    ScratchFolder folder;
    SQLiteLocalStore store(folder.file("state.db"));
    store.applyFullSync(snapshot(), organisation());
    for (auto _ : state) {
        auto items = store.fetchContentItems(organisation());
        if (items.size() != kItems)
            state.SkipWithError("items went missing");
        benchmark::DoNotOptimize(items);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The floor: rows already in column form, one prepared INSERT, one
// transaction, the same table and connection settings.
void BM_BarePreparedInsert(benchmark::State& state) {
    // Converted ahead of the loop, so the floor does not include turning items into column values,
    // which the store has to do itself.
    std::vector<ContentItemRecord> rows;
    for (const auto& item : *snapshot().content) {
        rows.push_back(tessaline::core::recordFromContentItem(item, organisation()));
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The store opened and closed in the next block leaves its tables in the file, so the bare
        // insert needs no schema of its own.
        ScratchFolder folder;
        { SQLiteLocalStore schema(folder.file("state.db")); }
        sqlite3* db = nullptr;
        check(sqlite3_open(folder.file("state.db").c_str(), &db), db);
        // WAL mode is kept in the database file, but synchronous belongs to the connection and has
        // to be set on each new one.
        check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr,
                           nullptr, nullptr),
              db);
        state.ResumeTiming();

        sqlite3_stmt* insert = nullptr;
        const std::string& sql = ContentItemRecord::table().insertSql();
        check(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), db);
        // Without an explicit transaction each of the 10,000 inserts would commit by itself, and
        // the commits would dominate the time.
        check(sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr, nullptr), db);
        for (const auto& row : rows) {
            // SQLITE_STATIC tells SQLite not to copy the text, so these values must stay alive and
            // unchanged until the row has been stepped.
            auto values = row.databaseValues();
            for (std::size_t i = 0; i < values.size(); ++i) {
                // SQLite numbers parameters from 1, so values[0] goes to parameter 1.
                int index = static_cast<int>(i) + 1;
                const auto& storage = values[i].storage();
                if (const auto* text = std::get_if<std::string>(&storage)) {
                    sqlite3_bind_text(insert, index, text->data(), static_cast<int>(text->size()),
                                      SQLITE_STATIC);
                } else if (const auto* integer = std::get_if<std::int64_t>(&storage)) {
                    sqlite3_bind_int64(insert, index, *integer);
                } else {
                    sqlite3_bind_null(insert, index);
                }
            }
            check(sqlite3_step(insert), db);
            // A statement must be reset before it can be bound and stepped again. Reset keeps the
            // old bindings, but the loop above sets each value anew for the next row.
            sqlite3_reset(insert);
        }
        check(sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr), db);
        // sqlite3_close refuses to close a connection that still has an unfinalised statement.
        sqlite3_finalize(insert);

        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Benchmarks run in the order they are registered, so without a filter this one comes first and
// builds the snapshot ahead of its timed loop.
BENCHMARK(BM_BarePreparedInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ApplyFullSyncAndFetch)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ApplyFullSync)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FetchContentItems)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
