// The organisation's folder when the cloud gives the organisation a new slug:
// starts of the program over a real engine, store and workspace against the
// fake cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/MakeAppState.h"
#include "app/OrganizationFolder.h"
#include "core/agents/ConcreteMCPServer.h"
#include "core/sync/UnsentEdits.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/FolderMerge.h"
#include "platform/fs/Sha256.h"
#include "testing/support/AppStateTesting.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::app {
namespace {

using namespace ::tessaline::testsupport;
using ::testing::IsEmpty;

// One organisation's workspace with a space of three items, started as the
// program starts.
class Workspace {
  public:
    Workspace() {
        space = h.cloud->addSpace("unit", "Core");
        for (int i = 0; i < 3; ++i)
            items.push_back(h.cloud->createItem(space, "task", "Item " + std::to_string(i), "open",
                                                "Body " + std::to_string(i)));
    }

    // A start of the program, up to the end of its initial sync: true when
    // that sync ran to the periodic sync, false when it failed.
    bool start() {
        auto logged = std::make_shared<platform::CaptureLogSink>();
        auto queue = std::make_shared<PumpedMainQueue>(h.clock);
        auto state = AppState::create(AppState::Services{
            .mainQueue = queue,
            .clock = h.clock,
            .scheduler = h.scheduler,
            .workers = workers,
            .log = platform::Logger().to(logged),
            .print = platform::Logger().to(logged),
            .workspacePath = h.top,
            .apiClient = h.client,
            .syncOrchestrator = h.orchestrator,
            .localStore = h.store,
            .writeItemFile = itemFileWriter(h.engine),
        });
        auto has = [&](std::string_view prefix) {
            for (const std::string& line : logged->lines())
                if (line.starts_with(prefix))
                    return true;
            return false;
        };
        state->performInitialSync();
        EXPECT_TRUE(queue->runUntil(
            [&] { return has("Periodic sync started") || has("performInitialSync: ERROR"); }));
        const bool synced = has("Periodic sync started");
        state->shutdown();
        // The engine's releases of the paths it wrote.
        h.scheduler->advance(std::chrono::seconds(3));
        return synced;
    }

    // The pool is stopped here, as the program's shutdown stops it: a job of
    // a start still running may hold the last reference to it, and a pool
    // cannot be stopped from one of its own threads.
    ~Workspace() { workers->stop(); }

    void renameOrganization(const std::string& slug) {
        core::Organization organization = h.cloud->organization();
        organization.slug = slug;
        h.cloud->setOrganization(organization);
    }

    SyncHarness h{overFakeCloud()};
    std::shared_ptr<platform::WorkerPool> workers = platform::makeThreadWorkerPool();
    core::Space space;
    std::vector<core::ContentItem> items;
};

// What a start finds, what it then names the organisation's folder, and what
// is where afterwards: a folder is moved only from the organisation's own
// record, never onto another organisation's folder or something that is no
// folder, never through a link.
TEST(OrganizationFolderSettle, MovesOnlyFromItsRecordOntoAFolderOfNoOneElse) {
    using Record = core::OrganizationFolderRecord;
    const platform::Uuid mine = uuid(1);
    const platform::Uuid other = uuid(2);
    struct Case {
        std::string name;
        std::vector<Record> records;
        std::map<std::string, std::string> before;  // "-> target" makes a link
        std::string folder;                         // settled
        std::map<std::string, std::string> after;
        Record record;
    };
    const std::vector<Case> cases = {
        {"no record: the current name is recorded, nothing moves",
         {},
         {{"acme/a.md", "A"}},
         "core-crew",
         {{"acme/a.md", "A"}},
         {mine, "core-crew", std::nullopt}},
        {"the record names the current folder",
         {{mine, "core-crew", std::nullopt}},
         {{"core-crew/a.md", "A"}},
         "core-crew",
         {{"core-crew/a.md", "A"}},
         {mine, "core-crew", std::nullopt}},
        {"a new name",
         {{mine, "acme", std::nullopt}},
         {{"acme/a.md", "A"}},
         "core-crew",
         {{"core-crew/a.md", "A"}},
         {mine, "core-crew", std::nullopt}},
        {"a move begun before a kill, onto the current name",
         {{mine, "core-crew", "acme"}},
         {{"acme/b.md", "B"}, {"core-crew/a.md", "A"}},
         "core-crew",
         {{"core-crew/a.md", "A"}, {"core-crew/b.md", "B"}},
         {mine, "core-crew", std::nullopt}},
        {"a move begun before a kill, then another new name",
         {{mine, "middle", "acme"}},
         {{"acme/b.md", "B"}, {"middle/a.md", "A"}},
         "core-crew",
         {{"core-crew/a.md", "A"}, {"core-crew/b.md", "B"}},
         {mine, "core-crew", std::nullopt}},
        {"the new name is another organisation's folder",
         {{mine, "acme", std::nullopt}, {other, "core-crew", std::nullopt}},
         {{"acme/a.md", "A"}, {"core-crew/theirs.md", "T"}},
         "acme",
         {{"acme/a.md", "A"}, {"core-crew/theirs.md", "T"}},
         {mine, "acme", std::nullopt}},
        {"the new name is a file",
         {{mine, "acme", std::nullopt}},
         {{"acme/a.md", "A"}, {"core-crew", "a file"}},
         "acme",
         {{"acme/a.md", "A"}, {"core-crew", "a file"}},
         {mine, "acme", std::nullopt}},
        {"the old folder is a link",
         {{mine, "acme", std::nullopt}},
         {{"elsewhere/a.md", "A"}, {"acme", "-> elsewhere"}},
         "acme",
         {{"elsewhere/a.md", "A"}, {"acme", "-> elsewhere"}},
         {mine, "acme", std::nullopt}},
        {"the new name is a link",
         {{mine, "acme", std::nullopt}},
         {{"acme/a.md", "A"}, {"elsewhere/b.md", "B"}, {"core-crew", "-> elsewhere"}},
         "acme",
         {{"acme/a.md", "A"}, {"elsewhere/b.md", "B"}, {"core-crew", "-> elsewhere"}},
         {mine, "acme", std::nullopt}},
    };
    core::Organization organization{.id = mine, .name = "Core Crew", .slug = "core-crew"};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir workspace;
        core::SQLiteLocalStore store;
        for (const Record& record : test.records)
            store.recordOrganizationFolder(record);
        for (const auto& [path, what] : test.before) {
            if (what.starts_with("-> "))
                fs::create_symlink(workspace / what.substr(3), workspace / path);
            else
                writeFile(workspace / path, what);
        }
        int stops = 0;
        OrganizationFolder folders(
            store, workspace.path(), platform::Logger(),
            [] { return instant("2025-03-01T10:30:00Z"); }, [&] { ++stops; });

        EXPECT_EQ(folders.settle(organization), test.folder);

        std::map<std::string, std::string> after;
        for (const auto& entry : fs::recursive_directory_iterator(workspace.path())) {
            const std::string path = entry.path().lexically_relative(workspace.path()).string();
            if (entry.is_symlink())
                after[path] = "-> " + fs::read_symlink(entry.path()).filename().string();
            else if (entry.is_regular_file())
                after[path] = readFile(entry.path());
        }
        EXPECT_EQ(after, test.after);
        std::vector<Record> records = store.fetchOrganizationFolders();
        std::erase_if(records, [&](const Record& record) { return record.orgId != mine; });
        EXPECT_EQ(records, std::vector<Record>{test.record});
        EXPECT_EQ(stops > 0, test.before != test.after) << "the watcher stops before a move";
    }
}

// The member's work in the old folder while the program was not running (an
// edit the watcher never saw, one it marked, a new item, a note) is uploaded
// or kept from the new folder, each item in one file there, nothing left in
// the old one; whether a folder of the new name was there already (its files
// kept, a taken name kept twice) and whether a start was killed between the
// move and its record.
TEST(OrganizationRename, TheFolderFollowsTheSlugWithTheMembersWork) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> inNewFolder;  // the member's, before the start
        bool killedAfterTheMove = false;
        // The files other than items in the new folder after the start.
        std::map<std::string, std::string> others;
        // The folder of the new name holds an older copy of an item at its place.
        bool olderCopyOfAnItem = false;
    };
    const std::vector<Case> cases = {
        {"no folder of the new name", {}, false, {{"notes.txt", "team notes"}}},
        {"a kill between the move and its record", {}, true, {{"notes.txt", "team notes"}}},
        {"a folder of the new name with the member's files",
         {{"notes.txt", "crew notes"}, {"units/core/ideas.txt", "ideas"}},
         false,
         {{"notes.txt", "crew notes"},
          // Stamped at the renamed start, which the first start's releases
          // put three seconds on.
          {"notes_conflict_2025-03-01T10-30-03Z.txt", "team notes"},
          {"units/core/ideas.txt", "ideas"}}},
        {"a folder of the new name with an older copy of an item",
         {},
         false,
         {{"notes.txt", "team notes"}},
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Workspace fixture;
        SyncHarness& h = fixture.h;
        const fs::path oldRoot = h.top / "acme";
        const fs::path newRoot = h.top / "core-crew";
        ASSERT_TRUE(fixture.start());
        ASSERT_TRUE(fs::exists(h.fileOf(fixture.items[0])));
        // An agent's server started before the rename, still running after it.
        core::ConcreteMCPServer agent(h.top, h.store);

        // While the program is not running.
        const fs::path unseen = h.fileOf(fixture.items[0]);
        writeFile(unseen, readFile(unseen) + "Edited unseen\n");
        h.userEdit(fixture.items[1], "Body 1", "Body 1 marked");
        writeFile(oldRoot / "units/core/content/tasks/open/idea.md",
                  "---\ntype: task\ntitle: Idea\n---\n\nBody of Idea\n");
        writeFile(oldRoot / "notes.txt", "team notes");
        for (const auto& [path, bytes] : test.inNewFolder)
            writeFile(newRoot / path, bytes);
        const fs::path untouched = h.fileOf(fixture.items[2]);
        const std::string olderCopy = readFile(untouched) + "An older copy\n";
        if (test.olderCopyOfAnItem)
            writeFile(newRoot / fs::relative(untouched, oldRoot), olderCopy);
        fixture.renameOrganization("core-crew");

        if (test.killedAfterTheMove) {
            h.store->failing = {"finishOrganizationFolderMove"};
            EXPECT_FALSE(fixture.start());
            EXPECT_FALSE(fs::exists(oldRoot));
            EXPECT_THAT(h.cloud->requests("upsert-content"), IsEmpty());
            h.store->failing.clear();
        }
        h.cloud->clearRequests();
        ASSERT_TRUE(fixture.start());

        EXPECT_FALSE(fs::exists(oldRoot));
        EXPECT_EQ(
            h.store->fetchOrganizationFolders(),
            (std::vector<core::OrganizationFolderRecord>{{h.orgId, "core-crew", std::nullopt}}));
        EXPECT_THAT(h.cloud->item(fixture.items[0].id)->body.value_or(""),
                    ::testing::HasSubstr("Edited unseen"));
        EXPECT_THAT(h.cloud->item(fixture.items[1].id)->body.value_or(""),
                    ::testing::HasSubstr("Body 1 marked"));
        std::size_t ideas = 0;
        for (const auto& item : h.cloud->items()) {
            EXPECT_FALSE(item.archivedAt) << item.contentId;
            ideas += item.title == "Idea";
        }
        EXPECT_EQ(ideas, 1u);
        // The older copy is kept whole as a conflict copy, never sent as an edit.
        EXPECT_THAT(h.cloud->item(fixture.items[2].id)->body.value_or(""),
                    ::testing::Not(::testing::HasSubstr("An older copy")));
        std::vector<std::string> copies;
        for (const auto& [path, bytes] : filesBelow(newRoot / ".quarantine"))
            copies.push_back(bytes);
        EXPECT_EQ(copies,
                  test.olderCopyOfAnItem ? std::vector{olderCopy} : std::vector<std::string>{});
        const auto created = agent.handleToolCall(
            "create_content", platform::Json{{"space_id", fixture.space.spaceId.lower()},
                                             {"type_key", "task"},
                                             {"title", "From an agent"},
                                             {"status", "open"}});
        ASSERT_FALSE(created.isError) << created.text;
        EXPECT_THAT(created.text, ::testing::HasSubstr(" at " + newRoot.string() + "/units/core/"));
        EXPECT_FALSE(fs::exists(oldRoot));

        h.root = newRoot;
        ASSERT_TRUE(h.cycle().isSuccess());
        // The guide is the program's, no item.
        std::vector<std::string> differences = h.differencesFromCloud();
        std::erase_if(differences, [](const std::string& difference) {
            return difference.starts_with("extra file ") && difference.ends_with("/AGENTS.md");
        });
        EXPECT_THAT(differences, IsEmpty());
        EXPECT_THAT(h.dirtyPaths(), IsEmpty());
        std::map<std::string, std::string> others;
        for (const auto& [path, bytes] : filesBelow(newRoot))
            if (!path.ends_with(".md"))
                others.insert({path, bytes});
        EXPECT_EQ(others, test.others);
    }
}

// A move of the organisation's folder begun before a kill, after which the
// item's newer file was written in the new folder: that file keeps the item's
// place and the older copy still coming from the old folder is kept whole in
// the quarantine.
TEST(OrganizationFolderSettle, TheItemsFileWrittenInTheNewFolderKeepsItsPlace) {
    const platform::Uuid mine = uuid(1);
    const std::string place = "units/core/content/tasks/todo/tsk-gro-000001-ship-it.md";
    auto version = [](std::int64_t number) {
        core::ContentItem row = makeItem(uuid(50));
        row.version = number;
        row.body = "Version " + std::to_string(number);
        return row;
    };
    TempDir workspace;
    core::SQLiteLocalStore store;
    store.recordOrganizationFolder({mine, "core-crew", "acme"});
    store.applyChanges({{.seq = 1, .operation = "update", .itemId = uuid(50)}}, {version(2)}, mine);
    const std::string older = core::MarkdownSerializer::serialize(version(1));
    const std::string newer = core::MarkdownSerializer::serialize(version(2));
    writeFile(workspace / ("acme/" + place), older);
    writeFile(workspace / ("core-crew/" + place), newer);
    OrganizationFolder folders(store, workspace.path(), platform::Logger(),
                               [] { return instant("2025-03-01T10:30:00Z"); });

    EXPECT_EQ(folders.settle({.id = mine, .name = "Core Crew", .slug = "core-crew"}), "core-crew");

    EXPECT_EQ(filesBelow(workspace.path()),
              (std::map<std::string, std::string>{
                  {"core-crew/" + place, newer},
                  {"core-crew/.quarantine/tsk-gro-000001-ship-it_conflict_2025-03-01T10-30-00Z.md",
                   older}}));
}

// An organisation renamed onto a folder that holds, at the same places,
// files with names as long as the program gives (an older copy of an item
// whose file name has 244 bytes, an attachment's placeholder of 255 bytes):
// the start moves the folder, keeps both of each under copies' names cut to
// fit, and sends the member's offline edit. A file every copy's name of
// which is taken stays in the former folder and holds nothing back.
TEST(OrganizationRename, TheLongestNamesMoveAndAFileThatCannotStaysBehind) {
    Workspace fixture;
    SyncHarness& h = fixture.h;
    const core::ContentItem item =
        h.cloud->createItem(fixture.space, "task", std::string(300, 'l'), "open", "Body");
    h.cloud->addAttachment(item.id, std::string(246, 'a') + ".pdf", "attached");
    const fs::path oldRoot = h.top / "acme";
    const fs::path newRoot = h.top / "core-crew";
    ASSERT_TRUE(fixture.start());
    const fs::path file = h.fileOf(item);
    ASSERT_EQ(file.filename().string().size(), 244u);
    const fs::path relative = fs::relative(file, oldRoot);
    fs::path stub;
    for (const auto& [path, bytes] : filesBelow(oldRoot))
        if (path.ends_with(".pdf.stub"))
            stub = path;
    ASSERT_EQ(stub.filename().string().size(), 255u);
    const std::string stubBytes = readFile(oldRoot / stub);

    // While the program is not running.
    writeFile(file, readFile(file) + "Edited offline\n");
    writeFile(oldRoot / "notes.txt", "team notes");
    writeFile(newRoot / relative, "An older copy");
    writeFile(newRoot / stub, "an older placeholder");
    writeFile(newRoot / "notes.txt", "crew notes");
    std::string stamp = platform::formatISO8601(h.clock->now(), platform::FractionDigits::none);
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    const platform::KeptApartName copyName = platform::stampedConflictCopyNames(stamp);
    for (int attempt = 1; attempt <= 999; ++attempt)
        writeFile(newRoot / copyName("notes.txt", attempt), "taken");
    fixture.renameOrganization("core-crew");
    h.cloud->clearRequests();
    ASSERT_TRUE(fixture.start());

    EXPECT_EQ(filesBelow(oldRoot),
              (std::map<std::string, std::string>{{"notes.txt", "team notes"}}));
    EXPECT_EQ(h.store->fetchOrganizationFolders(),
              (std::vector<core::OrganizationFolderRecord>{{h.orgId, "core-crew", std::nullopt}}));
    EXPECT_THAT(h.cloud->item(item.id)->body.value_or(""), ::testing::HasSubstr("Edited offline"));
    EXPECT_THAT(readFile(newRoot / relative), ::testing::HasSubstr("Edited offline"));
    std::vector<std::string> copies;
    for (const auto& [path, bytes] : filesBelow(newRoot / ".quarantine"))
        copies.push_back(bytes);
    EXPECT_EQ(copies, std::vector<std::string>{"An older copy"});
    EXPECT_EQ(readFile(newRoot / stub.parent_path() / copyName(stub.filename().string(), 1)),
              stubBytes);
    EXPECT_EQ(readFile(newRoot / "notes.txt"), "crew notes");
}

// The same stopped move, after which the member edited the item's newer file
// in the new folder: the edit keeps the item's place, and the older copy
// still coming is the one kept in the quarantine.
TEST(OrganizationFolderSettle, AnEditOfTheNewerFileKeepsItsPlace) {
    const platform::Uuid mine = uuid(1);
    const std::string place = "units/core/content/tasks/todo/tsk-gro-000001-ship-it.md";
    auto version = [](std::int64_t number, const std::string& body) {
        core::ContentItem row = makeItem(uuid(50));
        row.version = number;
        row.body = body;
        return row;
    };
    TempDir workspace;
    core::SQLiteLocalStore store;
    store.recordOrganizationFolder({mine, "core-crew", "acme"});
    store.applyChanges({{.seq = 1, .operation = "update", .itemId = uuid(50)}},
                       {version(2, "Version 2")}, mine);
    const std::string older = core::MarkdownSerializer::serialize(version(1, "Version 1"));
    const std::string edited =
        core::MarkdownSerializer::serialize(version(2, "Version 2, edited by the member"));
    writeFile(workspace / ("acme/" + place), older);
    writeFile(workspace / ("core-crew/" + place), edited);
    OrganizationFolder folders(store, workspace.path(), platform::Logger(),
                               [] { return instant("2025-03-01T10:30:00Z"); });

    EXPECT_EQ(folders.settle({.id = mine, .name = "Core Crew", .slug = "core-crew"}), "core-crew");

    EXPECT_EQ(filesBelow(workspace.path()),
              (std::map<std::string, std::string>{
                  {"core-crew/" + place, edited},
                  {"core-crew/.quarantine/tsk-gro-000001-ship-it_conflict_2025-03-01T10-30-00Z.md",
                   older}}));
}

// The same stopped move with two files at an item's place, one in each
// folder: the member's unsent edit keeps the place, whichever side it comes
// from, against the program's copy of the same or an older version, which
// goes to the quarantine unannounced; the edit keeps its mark and is what the
// upload sends. A file of the member's set aside (the other of two edits, an
// edit behind the newer version the program wrote) is announced.
TEST(OrganizationFolderSettle, TheMembersEditKeepsTheItemsPlaceAgainstTheProgramsCopy) {
    const platform::Uuid mine = uuid(1);
    const std::string place = "units/core/content/tasks/todo/tsk-gro-000001-ship-it.md";
    auto version = [](std::int64_t number, const std::string& words = "") {
        core::ContentItem row = makeItem(uuid(50));
        row.version = number;
        row.body = "Version " + std::to_string(number) + words;
        return row;
    };
    auto file = [&](std::int64_t number, const std::string& words = "") {
        return core::MarkdownSerializer::serialize(version(number, words));
    };
    const std::string members = ", the member's words";
    const std::string another = ", another editor's words";
    struct Case {
        const char* what;
        std::int64_t storedVersion;
        std::int64_t baseVersion;
        std::string incoming;  // in the former folder
        std::string there;     // in the new folder
        std::string kept;
        std::string setAside;
        std::int64_t announced;  // the member's files set aside
    };
    const std::vector<Case> cases = {
        {"the edit coming, the program's copy of its version there", 1, 1, file(1, members),
         file(1), file(1, members), file(1), 0},
        {"the edit coming, the program's older copy there", 2, 1, file(2, members), file(1),
         file(2, members), file(1), 0},
        {"the program's copy of its version coming, the edit there", 1, 1, file(1),
         file(1, members), file(1, members), file(1), 0},
        {"the program's older copy coming, the edit there", 2, 1, file(1), file(2, members),
         file(2, members), file(1), 0},
        {"two edits of one version", 1, 1, file(1, members), file(1, another), file(1, members),
         file(1, another), 1},
        {"an edit of an older version coming, the program's newer copy there", 2, 2,
         file(1, members), file(2), file(2), file(1, members), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir workspace;
        core::SQLiteLocalStore store;
        store.recordOrganizationFolder({mine, "core-crew", "acme"});
        const core::ContentItem row = version(c.storedVersion);
        store.applyChanges({{.seq = 1, .operation = "update", .itemId = row.id}}, {row}, mine);
        const std::string base = platform::sha256Hex(file(c.baseVersion));
        store.recordFileBases({{row.id, base}});
        for (const auto& [folder, text] :
             std::map<std::string, std::string>{{"acme", c.incoming}, {"core-crew", c.there}}) {
            writeFile(workspace / folder / place, text);
            if (text.find("words") != std::string::npos)
                store.markDirty((workspace / folder / place).string(), "modified");
        }
        std::vector<std::int64_t> announced;
        OrganizationFolder folders(
            store, workspace.path(), platform::Logger(),
            [] { return instant("2025-03-01T10:30:00Z"); }, nullptr,
            [&](std::int64_t count) { announced.push_back(count); });

        EXPECT_EQ(folders.settle({.id = mine, .name = "Core Crew", .slug = "core-crew"}),
                  "core-crew");

        EXPECT_EQ(
            filesBelow(workspace.path()),
            (std::map<std::string, std::string>{
                {"core-crew/" + place, c.kept},
                {"core-crew/.quarantine/tsk-gro-000001-ship-it_conflict_2025-03-01T10-30-00Z.md",
                 c.setAside}}));
        std::set<std::string> marked;
        for (const core::DirtyFile& entry : store.fetchDirtyFiles())
            marked.insert(entry.path);
        EXPECT_EQ(marked, std::set<std::string>{(workspace / "core-crew" / place).string()});
        EXPECT_EQ(core::holdsUnsentEdit(platform::sha256Hex(c.kept), row, base),
                  c.kept.find("words") != std::string::npos)
            << "the member's edit at the item's place is sent";
        EXPECT_EQ(announced, c.announced == 0 ? std::vector<std::int64_t>{}
                                              : std::vector<std::int64_t>{c.announced});
    }
}

}  // namespace
}  // namespace tessaline::app
