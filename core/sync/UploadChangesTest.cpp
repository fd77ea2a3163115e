/*
 * Runs uploadChanges against a real SQLite store and a real workspace in a temporary directory,
 * with the cloud replaced by lambdas that record each call and answer as the test says. A test
 * usually writes item files, marks their paths dirty, runs an engine once or more, and then
 * compares four things: what was sent, which paths are still dirty, what the files and rows hold,
 * and what was logged or announced. Hooks that run inside a fake cloud call or just before a file
 * change place a member's save at an exact moment of the upload. The UploadDecisionsTest cases
 * near the end call the decision functions directly, with plain values and no fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/ItemFiles.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpStatusError.h"
#include "platform/log/Log.h"
#include "testing/main/TempDir.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using platform::Uuid;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Builds a fixed, readable id: uuid(11) ends in 000000000011. The text is 36 characters, so the
// buffer of 37 leaves room for the terminator. Pass numbers that are not negative, since a minus
// sign would land among the digits.
Uuid uuid(int number) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *Uuid::parse(text);
}

// Time stands still, so the name of a conflict copy can be written out in full, as in
// TSK-COR-107_conflict_2025-06-01T12-00-00Z.md.
class FixedClock final : public platform::Clock {
  public:
    platform::Instant now() const override {
        return *platform::parseISO8601("2025-06-01T12:00:00Z");
    }
};

const Uuid kOrg = uuid(1);

// The one space the fixture stores at the start. Its name gives the folder units/core, which
// newFile and several tests spell out by hand, so the name and those paths must change together.
Space coreUnit() {
    Space space{};
    space.spaceType = "unit";
    space.spaceId = uuid(100);
    space.spaceName = "Core";
    space.permission = "write";
    return space;
}

// An exception_ptr can sit in a table of cases and be rethrown for each call. The message is
// compared word for word in the tests: status 422 gives "HTTP 422 from the cloud" both in the log
// and in a file's _sync_error line.
std::exception_ptr statusError(int status) {
    return std::make_exception_ptr(
        platform::HttpStatusError(status, "HTTP " + std::to_string(status) + " from the cloud"));
}

// A failure that carries no HTTP status, for the cases where the cloud never answered. The tests
// expect it to leave files dirty, as a 503 does.
std::exception_ptr transportError() {
    return std::make_exception_ptr(platform::HttpTransportError(
        platform::HttpTransportError::Kind::timedOut, 28, "timed out"));
}

// The text has no id or content_id line, which is what makes the engine create an item instead of
// updating one. `extra` lands inside the front matter, so it must be whole lines that each end in
// a line break, such as "priority: high\n".
std::string newFileText(const std::string& title, const std::string& extra = "") {
    return "---\ntype: task\ntitle: " + title + "\n" + extra + "---\n\nBody of " + title + "\n";
}

// The workspace as the engine reaches it, where a save lands at one path just
// after the engine's first read of that file.
class SavedAfterARead final : public WorkspaceManagerProtocol {
  public:
    SavedAfterARead(std::shared_ptr<ConcreteWorkspaceManager> inner, fs::path path,
                    std::function<void()> save)
        : inner_(std::move(inner)), path_(std::move(path)), save_(std::move(save)) {}

    fs::path workspaceRoot() const override { return inner_->workspaceRoot(); }
    void writeItem(const ContentItem& item, const Space& space) override {
        inner_->writeItem(item, space);
    }
    void deleteItem(const ContentItem& item, const Space& space) override {
        inner_->deleteItem(item, space);
    }
    void moveItem(const ContentItem& item, const Space& from, const Space& to) override {
        inner_->moveItem(item, from, to);
    }
    void ensureStructure(const std::vector<Space>& spaces) override {
        inner_->ensureStructure(spaces);
    }
    // The inner read is an argument, so it has finished before afterRead runs the save: the engine
    // receives the old content while the disk already holds the new one. Both other reading
    // methods below work the same way.
    std::optional<ParsedFrontMatter> readFrontMatter(const fs::path& file) override {
        return afterRead(file, inner_->readFrontMatter(file));
    }
    std::optional<ItemFileRead> readFrontMatterAndHash(const fs::path& file) override {
        return afterRead(file, inner_->readFrontMatterAndHash(file));
    }
    std::string fileHash(const fs::path& file) const override {
        return afterRead(file, inner_->fileHash(file));
    }
    // This check goes straight through and does not set off the save, so only the front matter
    // reads and fileHash count as the first read.
    bool isUnchanged(const ContentItem& item, const Space& space) const override {
        return inner_->isUnchanged(item, space);
    }
    fs::path fileURL(const ContentItem& item, const Space& space) const override {
        return inner_->fileURL(item, space);
    }
    std::vector<fs::path> listContentFiles(const Space& space) const override {
        return inner_->listContentFiles(space);
    }

  private:
    template <typename Read>
    Read afterRead(const fs::path& file, Read read) const {
        // The callback is taken out of save_ before it is called, so it runs once at most, and a
        // read made from within the save could not start it again. Reads of other paths leave it
        // waiting.
        if (file == path_ && save_)
            std::exchange(save_, nullptr)();
        return read;
    }

    std::shared_ptr<ConcreteWorkspaceManager> inner_;
    fs::path path_;
    // Mutable because fileHash is const and may still be the read that uses up the save.
    mutable std::function<void()> save_;
};

class UploadChangesTest : public ::testing::Test {
  protected:
    // Stores one writable space and the sync cursor 7, then wires the fake cloud. The lambdas look
    // up the hooks and replies when they are called, so a test may set onUpload or updateReply at
    // any time before the call that needs them.
    UploadChangesTest() {
        store->replaceSpaces({coreUnit()}, kOrg);
        store->saveSyncCursor(kOrg, 7);
        deps.localStore = store;
        deps.workspaceManager = workspace;
        // By default a download brings nothing: it returns the cursor it was asked from, so 7 in
        // gives 7 out, with no content and no changes. The recorded value shows where the engine
        // asked from.
        deps.fetchSyncState = [this](const Uuid&, std::optional<std::int64_t> since) {
            downloads.push_back(since);
            return SyncStateResponse{.mode = "changes", .latestSeq = since.value_or(0)};
        };
        deps.uploadContent = [this](const Uuid&, const std::vector<ContentItem>& items) {
            // The request is recorded before the hook runs, so a hook that throws still leaves the
            // refused request in `uploads`. The tests count batches and single retries that way.
            uploads.push_back(items);
            if (onUpload)
                onUpload(items);
            // Empty unless a test fills it. An item missing from the reply was accepted without
            // the cloud naming a new version, so its row and file stay on the version they had.
            return updateReply;
        };
        deps.createContent = [this](const Uuid&, const std::vector<NewContentCreateItem>& items) {
            creations.push_back(items);
            // Unlike onUpload, this hook supplies the reply itself, so it can return too few
            // results, or none, as well as throw.
            if (onCreate)
                return onCreate(items);
            return resultsFor(items);
        };
        deps.archiveContent = [this](const Uuid& id, std::int64_t version) {
            archives.emplace_back(id, version);
            if (onArchive)
                onArchive(id);
        };
        deps.suppressPath = [this](const std::string& path) { suppressed.push_back(path); };
        deps.unsuppressPath = [this](const std::string& path) { released.push_back(path); };
    }

    // Each call builds a new engine, so two calls in one test share only the store, the files and
    // the fake cloud, much like a restart of the program. A test about what one engine does over
    // several cycles has to keep a single engine.
    ConcreteSyncEngine engine() {
        platform::Logger log;
        log.to(lines);
        return ConcreteSyncEngine(
            deps,
            SyncEngineEnvironment{
                .log = log,
                .clock = std::make_shared<FixedClock>(),
                .scheduler = nullptr,
                .announceConflicts = [this](std::int64_t count) { announced.push_back(count); },
                .beforeFileChange =
                    [this](const fs::path& file) {
                        if (beforeFileChange)
                            beforeFileChange(file);
                    },
            });
    }

    // Gives one result per item, in the order of the items, all at version 1. The counter runs on
    // through the whole test: the first creation is TSK-COR-1 with uuid(5001), and a later batch
    // carries on from the last number.
    std::vector<ContentCreateResult> resultsFor(const std::vector<NewContentCreateItem>& items) {
        std::vector<ContentCreateResult> results;
        for (std::size_t i = 0; i < items.size(); ++i) {
            ++nextNumber;
            results.push_back({uuid(5000 + nextNumber), "TSK-COR-" + std::to_string(nextNumber),
                               std::nullopt, 1});
        }
        return results;
    }

    // A synced item: its file written as the download writes it, its row
    // stored with the file's hash.
    ContentItem syncedItem(int number, std::string status = "open") {
        ContentItem item{};
        item.id = uuid(number);
        item.contentId = "TSK-COR-" + std::to_string(number);
        item.typeKey = "task";
        item.title = "Item " + std::to_string(number);
        item.status = std::move(status);
        item.body = "Original body";
        item.spaceType = "unit";
        item.spaceId = uuid(100);
        item.version = 3;
        // The file has to be written before it can be hashed, and the row stored only after that.
        // The row then carries the hash of the exact bytes on disk, so an untouched file marked
        // dirty is recognised as unchanged.
        workspace->writeItem(item, coreUnit());
        item.contentHash = workspace->fileHash(fileOf(item));
        store->applyChanges(
            {ChangeLogEntry{
                .seq = 1, .operation = "update", .itemId = item.id, .spaceId = item.spaceId}},
            {item}, kOrg);
        return item;
    }

    fs::path fileOf(const ContentItem& item) { return workspace->fileURL(item, coreUnit()); }

    // Works once per synced item: after the first edit the words "Original body" are gone, find
    // returns npos and replace throws. The front matter is left as it was, so the edited file
    // still names version 3.
    void edit(const ContentItem& item, const std::string& body) {
        std::string text = readFile(fileOf(item));
        auto at = text.find("Original body");
        text.replace(at, std::string("Original body").size(), body);
        writeFile(fileOf(item), text);
        store->markDirty(fileOf(item).string(), "modified");
    }

    // The folder is that of the Core space, type task, status open. The path is marked "created"
    // by hand because no file watcher runs in these tests.
    fs::path newFile(const std::string& name, const std::string& text) {
        fs::path path = root / "units/core/content/tasks/open" / name;
        writeFile(path, text);
        store->markDirty(path.string(), "created");
        return path;
    }

    // A set gives the paths in sorted order whatever order the store returns, so ElementsAre can
    // list them by name: the file of TSK-COR-22 comes before that of TSK-COR-24.
    std::set<std::string> dirtyPaths() {
        std::set<std::string> paths;
        for (const auto& entry : store->fetchDirtyFiles())
            paths.insert(entry.path);
        return paths;
    }

    // The bytes of the copies kept in the quarantine.
    std::vector<std::string> quarantined() {
        std::vector<std::string> kept;
        // The folder may not exist when nothing was kept aside, and iterating a missing directory
        // would throw. The order of the copies is the file system's, so compare contents one by
        // one only when a single copy is expected.
        if (fs::exists(root / ".quarantine")) {
            for (const auto& entry : fs::directory_iterator(root / ".quarantine"))
                kept.push_back(readFile(entry.path()));
        }
        return kept;
    }

    std::vector<std::string> logged() { return lines->lines(); }
    // Compares whole lines, not parts of them, so changing any word of a log message in the engine
    // breaks the tests that name it.
    bool loggedLine(const std::string& text) {
        auto all = logged();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    // Members are built in the order declared and destroyed in reverse. `dir` must stay above
    // `root`, `store` and `workspace`, whose initialisers use it, and it then outlives the
    // fixture's own hold on the store and the workspace.
    TempDir dir;
    fs::path root = dir / "org";
    std::shared_ptr<SQLiteLocalStore> store =
        std::make_shared<SQLiteLocalStore>((dir / "state.db").string());
    std::shared_ptr<ConcreteWorkspaceManager> workspace =
        std::make_shared<ConcreteWorkspaceManager>(root);
    std::shared_ptr<platform::CaptureLogSink> lines = std::make_shared<platform::CaptureLogSink>();
    SyncEngineDependencies deps;

    int nextNumber = 0;
    std::vector<std::optional<std::int64_t>> downloads;
    std::vector<std::vector<ContentItem>> uploads;
    std::function<void(const std::vector<ContentItem>&)> onUpload;
    std::vector<ContentUpdateResult> updateReply;
    std::vector<std::vector<NewContentCreateItem>> creations;
    std::function<std::vector<ContentCreateResult>(const std::vector<NewContentCreateItem>&)>
        onCreate;
    std::vector<std::pair<Uuid, std::int64_t>> archives;
    std::function<void(const Uuid&)> onArchive;
    // Paths passed to suppressPath, with those handed back through unsuppressPath in `released`.
    // Both only grow, so a test that loops over cases clears `suppressed` when it checks it per
    // case.
    std::vector<std::string> suppressed;
    std::vector<std::string> released;
    std::vector<std::int64_t> announced;
    std::function<void(const fs::path&)> beforeFileChange;
};

TEST_F(UploadChangesTest, EditIsSentSavedAndClearedWhileAnEditMadeMeanwhileStaysDirty) {
    ContentItem edited = syncedItem(11);
    ContentItem untouched = syncedItem(12);
    ContentItem editedTwice = syncedItem(13);
    edit(edited, "New body");
    edit(editedTwice, "First edit");
    // Marked dirty with its bytes unchanged: the hash equals the stored one, so the item is
    // skipped with a log line and its mark is cleared. That is why the count below is 2 and not 3.
    store->markDirty(fileOf(untouched).string(), "modified");
    // The member saves again while the upload is on its way.
    onUpload = [&](const std::vector<ContentItem>&) {
        // Only the mark is renewed here, not the bytes. Clearing by path alone after the upload
        // would drop this newer mark, and a save made at that moment would never be sent.
        store->markDirty(fileOf(editedTwice).string(), "modified");
    };

    SyncResult result = engine().uploadChanges(kOrg);

    EXPECT_EQ(result.debugText(), "success(0, 2)");
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].size(), 2u);
    // The order of items within a request is not promised, so the edited one is looked up by id.
    const ContentItem& sent = uploads[0][0].id == edited.id ? uploads[0][0] : uploads[0][1];
    EXPECT_EQ(sent.body, "New body");
    EXPECT_EQ(sent.version, 3);
    EXPECT_EQ(sent.status, "open");
    EXPECT_EQ(sent.contentHash, workspace->fileHash(fileOf(edited)));
    EXPECT_TRUE(loggedLine("uploadChanges: skipping TSK-COR-12 — hash unchanged (" +
                           untouched.contentHash->substr(0, 8) + ")"));
    EXPECT_THAT(dirtyPaths(), ElementsAre(fileOf(editedTwice).string()));
    for (const ContentItem& row : store->fetchContentItems(kOrg)) {
        if (row.id == edited.id) {
            // The row takes over the body and hash of what was sent. Without this the file would
            // count as an edit again in the next cycle.
            EXPECT_EQ(row.contentHash, sent.contentHash);
            EXPECT_EQ(row.body, "New body");
        }
    }
}

TEST_F(UploadChangesTest, TheCloudsNewVersionIsSavedAndWrittenIntoTheFileThatWasSent) {
    ContentItem taken = syncedItem(21);
    ContentItem savedAgain = syncedItem(22);
    ContentItem unanswered = syncedItem(23);
    edit(taken, "Taken");
    edit(savedAgain, "Sent");
    edit(unanswered, "No answer");
    // The reply names two of the three items. 21 and 22 move to version 4, while 23 stays on 3 in
    // both the row and the file, although it was sent too and counts in the total.
    updateReply = {{.id = taken.id, .version = 4}, {.id = savedAgain.id, .version = 4}};
    onUpload = [&](const std::vector<ContentItem>&) {
        // The save goes in after the engine has read and sent the file, so the file on disk is no
        // longer what the cloud answered for.
        writeFile(fileOf(savedAgain), readFile(fileOf(savedAgain)) + "Saved again\n");
        store->markDirty(fileOf(savedAgain).string(), "modified");
    };

    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 3)");

    std::unordered_map<Uuid, std::int64_t> versions;
    for (const ContentItem& row : store->fetchContentItems(kOrg))
        versions[row.id] = row.version;
    EXPECT_EQ(versions[taken.id], 4);
    EXPECT_EQ(versions[unanswered.id], 3);
    auto fileVersion = [&](const ContentItem& item) {
        return workspace->readFrontMatter(fileOf(item))->frontMatter.at("version").asInt();
    };
    EXPECT_EQ(fileVersion(taken), 4);
    EXPECT_EQ(workspace->readFrontMatter(fileOf(taken))->body, "Taken");
    EXPECT_THAT(suppressed, Contains(fileOf(taken).string()));
    // A save made meanwhile is an edit of the one sent: it keeps its bytes
    // and stays dirty, but names the version the cloud gave the edit sent, so
    // it goes out next on that version instead of meeting a conflict.
    EXPECT_EQ(versions[savedAgain.id], 4);
    EXPECT_EQ(fileVersion(savedAgain), 4);
    EXPECT_THAT(readFile(fileOf(savedAgain)), EndsWith("Saved again\n"));
    EXPECT_EQ(fileVersion(unanswered), 3);

    // The rewritten file is no edit of its own.
    store->markDirty(fileOf(taken).string(), "modified");
    onUpload = nullptr;
    engine().uploadChanges(kOrg);
    ASSERT_EQ(uploads.size(), 2u);
    ASSERT_EQ(uploads[1].size(), 1u);
    EXPECT_EQ(uploads[1][0].id, savedAgain.id);
    EXPECT_EQ(uploads[1][0].version, 4);
    EXPECT_THAT(uploads[1][0].body, ::testing::Optional(HasSubstr("Saved again")));
    EXPECT_THAT(dirtyPaths(), IsEmpty());
}

// An agent or an editor read the file before this program wrote the cloud's
// answer to its upload into it, and saved its own edit after: the file names
// the version sent, at the path sent from. The cloud's answer to that upload
// is taken for what it is an edit of, so the edit goes out on the stored one,
// however many uploads ran meanwhile;
// once anybody else's version has come down, the old version stands and the
// cloud decides.
TEST_F(UploadChangesTest, AnEditSavedOverTheVersionThisProgramWroteGoesOutOnTheStoredOne) {
    ContentItem ours = syncedItem(31);
    ContentItem theirs = syncedItem(32);
    // The old texts are taken before the first edit and name version 3. Writing them back later is
    // what an editor does when it saves over a file it read long ago.
    const std::string readByAgent = readFile(fileOf(ours));
    const std::string readByEditor = readFile(fileOf(theirs));
    edit(ours, "Sent first");
    edit(theirs, "Sent first");
    updateReply = {{.id = ours.id, .version = 4}, {.id = theirs.id, .version = 4}};
    ASSERT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 2)");

    ContentItem elsewhere = theirs;
    elsewhere.version = 5;
    elsewhere.body = "Changed elsewhere";
    // Puts somebody else's version 5 straight into the store, as a download would have. The chain
    // from version 3 to the stored row is now broken for this item, while that of `ours` is made
    // up of this program's uploads alone.
    store->upsertContentItems({elsewhere});
    // Starts from the old text and not from the file on disk, so the version line goes back to 3
    // whatever the program wrote there since.
    auto saveOver = [&](const ContentItem& item, const std::string& read, const std::string& body) {
        std::string text = read;
        text.replace(text.find("Original body"), std::string("Original body").size(), body);
        writeFile(fileOf(item), text);
        store->markDirty(fileOf(item).string(), "modified");
    };
    saveOver(ours, readByAgent, "Agent edit");
    saveOver(theirs, readByEditor, "Editor edit");
    updateReply = {{.id = ours.id, .version = 5}};
    onUpload = [&](const std::vector<ContentItem>& items) {
        for (const ContentItem& item : items) {
            // Any request that holds this item is refused, whether a batch or the item alone, so
            // `ours` gets through only in a request of its own.
            if (item.id == theirs.id)
                throw SyncConflictError(5, "changed elsewhere");
        }
    };
    engine().uploadChanges(kOrg);
    std::map<Uuid, ContentItem> sent;
    // Request 0 belongs to the first run. An item may be sent twice here, in a batch and then
    // alone, and the later sending replaces the earlier one in the map.
    for (std::size_t i = 1; i < uploads.size(); ++i) {
        for (const ContentItem& item : uploads[i])
            sent.insert_or_assign(item.id, item);
    }
    ASSERT_TRUE(sent.contains(ours.id) && sent.contains(theirs.id));
    EXPECT_EQ(sent[ours.id].version, 4);
    EXPECT_EQ(sent[ours.id].body, "Agent edit");
    EXPECT_TRUE(
        loggedLine("uploadChanges: TSK-COR-31 names v3 and is an edit of what this program "
                   "sent, which the cloud made v4 — sending it on v4"));
    // The file goes out on the version it names. Sending it on 5 would overwrite a change its
    // author never saw, while on 3 the cloud can refuse it.
    EXPECT_EQ(sent[theirs.id].version, 3);

    // A second save over the same old read: v3 to v5 are all this program's.
    onUpload = nullptr;
    // The file names version 3 once more while the row is at 5. Both steps, 3 to 4 and 4 to 5,
    // were answers to this program's own uploads, so the edit must go out on 5.
    saveOver(ours, readByAgent, "Agent edit again");
    updateReply = {{.id = ours.id, .version = 6}};
    uploads.clear();
    engine().uploadChanges(kOrg);
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].size(), 1u);
    EXPECT_EQ(uploads[0][0].version, 5);
    // The one conflict copy is the editor's.
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(root / ".quarantine"))
        copies.push_back(readFile(entry.path()));
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0], HasSubstr("Editor edit"));
}

TEST_F(UploadChangesTest, TwentyThreeNewFilesGoInBatchesOfTenTenAndThree) {
    std::vector<fs::path> files;
    for (int i = 0; i < 23; ++i)
        files.push_back(
            newFile("new-" + std::to_string(i) + ".md", newFileText("New " + std::to_string(i))));

    // 23 files with a batch size of 10 make requests of 10, 10 and 3, and the log numbers these
    // batches from 1.
    SyncResult result = engine().uploadChanges(kOrg);

    EXPECT_EQ(result.debugText(), "success(0, 23)");
    ASSERT_EQ(creations.size(), 3u);
    EXPECT_EQ(creations[0].size(), 10u);
    EXPECT_EQ(creations[1].size(), 10u);
    EXPECT_EQ(creations[2].size(), 3u);
    std::set<Uuid> keys;
    for (const auto& batch : creations) {
        for (const auto& item : batch) {
            keys.insert(item.idempotencyKey);
            EXPECT_EQ(item.spaceId, uuid(100));
            EXPECT_EQ(item.status, "open");
            EXPECT_EQ(item.priority, "medium");
        }
    }
    // A key shared by two files would make them look like one repeated creation, so all 23 must
    // differ although the files share a folder and a type.
    EXPECT_EQ(keys.size(), 23u);
    // Once its item exists, the new file gives up its path. The path is suppressed for that change
    // and released again, so a later file of the same name is still noticed.
    for (const fs::path& file : files) {
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_THAT(suppressed, Contains(file.string()));
        EXPECT_THAT(released, Contains(file.string()));
    }
    EXPECT_TRUE(loggedLine("uploadChanges: creating 23 new items on server in batches of 10"));
    EXPECT_TRUE(loggedLine("uploadChanges: batch 1 done — 10 items created"));
    EXPECT_TRUE(loggedLine("uploadChanges: batch 3 done — 3 items created"));
    EXPECT_TRUE(loggedLine("uploadChanges: created TSK-COR-1 (id=" + uuid(5001).upper() + ", v1)"));
    EXPECT_TRUE(loggedLine("uploadChanges: total created: 23 of 23"));
    // One download runs for all three batches together, from the stored cursor, and not one per
    // batch.
    EXPECT_THAT(downloads, ElementsAre(std::optional<std::int64_t>(7)));
    EXPECT_THAT(dirtyPaths(), IsEmpty());
}

// A new file goes to the space whose folder it lies in: the space named
// without a letter or digit, and each of two whose names give one folder.
TEST_F(UploadChangesTest, ANewFileGoesToTheSpaceOfItsOwnFolder) {
    // "Design" and "design" both lead to the folder name "design", so the second is told apart by
    // the first eight digits of its id. The rocket leaves no letter or digit to use, so the space
    // type and those eight digits stand in.
    auto unit = [](const char* id, std::string name) {
        return Space{.spaceType = "unit",
                     .spaceId = *Uuid::parse(id),
                     .spaceName = std::move(name),
                     .permission = "write"};
    };
    const std::pair<Space, std::string> cases[] = {
        {unit("11111111-0000-4000-8000-000000000001", "Design"), "units/design"},
        {unit("eeeeeeee-0000-4000-8000-000000000002", "design"), "units/design-eeeeeeee"},
        {unit("bbbbbbbb-0000-4000-8000-000000000003", "🚀"), "units/unit-bbbbbbbb"},
    };
    std::vector<Space> spaces{coreUnit()};
    for (const auto& [space, folder] : cases) {
        spaces.push_back(space);
        // The space's name doubles as the title of its file, so each recorded creation can be
        // traced back to the folder it came from.
        writeFile(root / folder / "content/tasks/open/new.md", newFileText(space.spaceName));
        store->markDirty((root / folder / "content/tasks/open/new.md").string(), "created");
    }
    store->replaceSpaces(spaces, kOrg);

    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 3)");
    std::map<std::string, Uuid> spaceOfTitle;
    for (const auto& batch : creations)
        for (const auto& item : batch)
            spaceOfTitle[item.title] = item.spaceId;
    for (const auto& [space, folder] : cases)
        EXPECT_EQ(spaceOfTitle[space.spaceName], space.spaceId) << folder;
}

TEST_F(UploadChangesTest, RefusedBatchIsRetriedOneByOneWithTheSameKeys) {
    for (int i = 0; i < 9; ++i)
        newFile("good-" + std::to_string(i) + ".md", newFileText("Good " + std::to_string(i)));
    fs::path bad = newFile("bad.md", newFileText("Bad"));
    fs::path short1 = newFile("short-1.md", newFileText("Short 1"));
    fs::path short2 = newFile("short-2.md", newFileText("Short 2"));
    fs::path none = newFile("none.md", newFileText("None"));
    onCreate = [&](const std::vector<NewContentCreateItem>& items) {
        // The 13 files make a batch of 10, refused as a whole, and a batch of 3, answered with a
        // single result. Each batch is then sent again item by item: nine good files and the two
        // short ones succeed, which gives 11.
        if (items.size() == 10)
            std::rethrow_exception(statusError(422));
        if (items.size() == 3) {
            // Fewer results than items: which files are safe to remove is unknown.
            return resultsFor({items[0]});
        }
        if (items[0].title == "Bad")
            std::rethrow_exception(statusError(422));
        // An empty reply to a single item reports no error and no id either. The test expects the
        // file to be kept and marked, not removed as if it had been created.
        if (items[0].title == "None")
            return std::vector<ContentCreateResult>{};
        return resultsFor(items);
    };

    SyncResult result = engine().uploadChanges(kOrg);

    EXPECT_EQ(result.debugText(), "success(0, 11)");
    // Two batches, ten single retries of the first and three of the second, 15 calls in all.
    ASSERT_EQ(creations.size(), 2u + 10u + 3u);
    // The batch of 10, its items alone, the batch of 3, its items alone.
    std::vector<Uuid> batchKeys, singleKeys;
    for (const auto& call : creations) {
        for (const auto& item : call)
            (call.size() == 1 ? singleKeys : batchKeys).push_back(item.idempotencyKey);
    }
    // Retries run in the order of their batch, so the two lists match position by position. The
    // same key matters most for the batch of 3: one of its items may already exist, and a new key
    // could create it twice.
    EXPECT_EQ(batchKeys, singleKeys);

    EXPECT_TRUE(loggedLine("uploadChanges: batch 1 failed, retrying 10 items individually"));
    EXPECT_TRUE(loggedLine("uploadChanges: batch 2 failed, retrying 3 items individually"));
    EXPECT_TRUE(loggedLine("uploadChanges: REJECTED Bad (task) — HTTP 422 from the cloud"));
    EXPECT_TRUE(loggedLine("uploadChanges: total created: 11 of 13"));
    EXPECT_THAT(readFile(bad), HasSubstr("_sync_error: \"HTTP 422 from the cloud\""));
    EXPECT_THAT(readFile(none), HasSubstr("_sync_error: "));
    EXPECT_FALSE(fs::exists(short1));
    EXPECT_FALSE(fs::exists(short2));
    // The two failed files are no longer dirty: their _sync_error line now tells the member what
    // is wrong, and sending the same text again would be refused again.
    EXPECT_THAT(dirtyPaths(), IsEmpty());

    // The marked file waits for the member's fix, even when marked dirty again.
    creations.clear();
    store->markDirty(bad.string(), "modified");
    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 0)");
    EXPECT_THAT(creations, IsEmpty());
}

TEST_F(UploadChangesTest, OnlyARefusalMarksANewFileAndEveryOtherFailureLeavesItDirty) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool refusal;
    };
    // A refusal is an answer about the item itself: 400, 403, 404 and 422. The other entries
    // concern the connection, the sign-in, the program or the load on the cloud, and may pass
    // without any change to the file.
    const Case cases[] = {
        {"transport", transportError(), false}, {"500", statusError(500), false},
        {"503", statusError(503), false},       {"401", statusError(401), false},
        {"408", statusError(408), false},       {"426", statusError(426), false},
        {"429", statusError(429), false},       {"400", statusError(400), true},
        {"403", statusError(403), true},        {"404", statusError(404), true},
        {"422", statusError(422), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        creations.clear();
        fs::path file = newFile(std::string("case-") + c.name + ".md",
                                newFileText(std::string("Case ") + c.name));
        const std::string before = readFile(file);
        onCreate =
            [&](const std::vector<NewContentCreateItem>&) -> std::vector<ContentCreateResult> {
            std::rethrow_exception(c.error);
        };
        engine().uploadChanges(kOrg);
        EXPECT_TRUE(fs::exists(file));
        if (c.refusal) {
            EXPECT_EQ(creations.size(), 2u);  // the batch, then the file alone
            EXPECT_THAT(readFile(file), HasSubstr("_sync_error: "));
            EXPECT_THAT(dirtyPaths(), Not(Contains(file.string())));
        } else {
            EXPECT_EQ(creations.size(), 1u);  // no retry one by one
            // The file must stay the same to the byte. A marker written here would be blamed on
            // the member, and the next cycle would no longer send it under the same key.
            EXPECT_EQ(readFile(file), before);
            EXPECT_THAT(dirtyPaths(), Contains(file.string()));
            // A file left dirty would join the batch of the next case and spoil its count of
            // calls. Files that were refused need no clearing, since they are no longer dirty.
            fs::remove(file);
            store->clearDirtyFiles(std::vector<std::string>{file.string()});
        }
    }

    // A transient failure of a batch ends the phase: no later batch is sent,
    // and the keys of the next cycle are the same.
    creations.clear();
    for (int i = 0; i < 12; ++i)
        newFile("later-" + std::to_string(i) + ".md", newFileText("Later " + std::to_string(i)));
    onCreate = [&](const std::vector<NewContentCreateItem>&) -> std::vector<ContentCreateResult> {
        std::rethrow_exception(statusError(503));
    };
    engine().uploadChanges(kOrg);
    // Twelve files would make batches of 10 and 2. The 503 on the first ends the phase, so there
    // is one call, and all twelve paths stay dirty.
    ASSERT_EQ(creations.size(), 1u);
    std::vector<NewContentCreateItem> first = creations[0];
    EXPECT_EQ(dirtyPaths().size(), 12u);
    onCreate = nullptr;
    creations.clear();
    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 12)");
    ASSERT_EQ(creations.size(), 2u);
    // Only the first ten can be compared, as only they were sent before. Equal keys in equal
    // places show that files, order and keys did not change between two separate engines.
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(creations[0][i].idempotencyKey, first[i].idempotencyKey);
    EXPECT_THAT(dirtyPaths(), IsEmpty());
}

// Saved as no item file while it was created: the save is no edit of the
// created item, and is kept aside.
TEST_F(UploadChangesTest, ANewFileSavedAsNoItemWhileItWasCreatedIsKeptAside) {
    fs::path file = newFile("draft.md", newFileText("Draft"));
    onCreate = [&](const std::vector<NewContentCreateItem>& items) {
        // The save has no "---" fence, so it cannot be read as an item. It lands after the file
        // was read and before the result is returned, which is the gap this test is about.
        writeFile(file, "priority: high\n");
        return resultsFor(items);
    };
    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 1)");
    EXPECT_FALSE(fs::exists(file));
    // The copy carries the content id the cloud has just given, TSK-COR-1, because the draft
    // belonged to that item by the time it was moved aside.
    fs::path kept = root / ".quarantine/TSK-COR-1_conflict_2025-06-01T12-00-00Z.md";
    EXPECT_THAT(readFile(kept), HasSubstr("priority: high"));
    EXPECT_THAT(announced, ElementsAre(1));
}

TEST_F(UploadChangesTest, DeletedFilesAreArchivedAndWhatTheCloudTookStaysDoneWhenEditsFail) {
    ContentItem gone = syncedItem(21);
    ContentItem failing = syncedItem(22);
    ContentItem conflicting = syncedItem(23);
    ContentItem edited = syncedItem(24);
    for (const ContentItem& item : {gone, failing, conflicting}) {
        fs::remove(fileOf(item));
        store->markDirty(fileOf(item).string(), "deleted");
        // A deleted file can no longer be read, so its path alone would not tell what to archive.
        // The recorded id and version stand in for it, and the archive call carries that version.
        store->recordDeletedContent(fileOf(item).string(), item.id, item.version);
    }
    edit(edited, "Edited");
    // A 409 settles the deletion: the mark and the record of the deleted file both go. A 500
    // leaves both in place, so the deletion is tried again.
    onArchive = [&](const Uuid& id) {
        if (id == failing.id)
            std::rethrow_exception(statusError(500));
        if (id == conflicting.id)
            std::rethrow_exception(statusError(409));
    };
    onUpload = [&](const std::vector<ContentItem>&) { std::rethrow_exception(statusError(503)); };

    SyncResult result = engine().uploadChanges(kOrg);

    // The failing edit upload makes the whole run a failure, yet what the archive step finished
    // before it is not undone.
    EXPECT_TRUE(result.isFailure());
    EXPECT_EQ(archives.size(), 3u);
    EXPECT_THAT(archives, Contains(std::pair<Uuid, std::int64_t>(gone.id, 3)));
    EXPECT_TRUE(loggedLine("uploadChanges: archived deleted item " + gone.id.upper()));
    EXPECT_TRUE(loggedLine("uploadChanges: archive FAILED for " + failing.id.upper() +
                           ": HTTP 500 from the cloud — keeping dirty flag"));
    EXPECT_THAT(dirtyPaths(), ElementsAre(fileOf(failing).string(), fileOf(edited).string()));
    EXPECT_EQ(store->deletedContent(fileOf(gone).string()), std::nullopt);
    EXPECT_EQ(store->deletedContent(fileOf(conflicting).string()), std::nullopt);
    EXPECT_TRUE(store->deletedContent(fileOf(failing).string()).has_value());

    // Without a tombstone, the stored item at that path is archived.
    archives.clear();
    onArchive = nullptr;
    onUpload = nullptr;
    // This record belongs to a path that is not dirty. It must not be archived, because the dirty
    // paths, not the records, decide what is handled.
    store->recordDeletedContent("unused", uuid(9), 1);
    store->clearDeletedContent({fileOf(failing).string()});
    // The 1 counts the edit of item 24. Item 22 is archived in the same run but does not add to
    // the number.
    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 1)");
    EXPECT_THAT(archives, ElementsAre(std::pair<Uuid, std::int64_t>(failing.id, 3)));
    EXPECT_TRUE(loggedLine("uploadChanges: resolved delete via DB lookup for " +
                           fileOf(failing).string() + " → TSK-COR-22 v3"));
    EXPECT_THAT(dirtyPaths(), IsEmpty());
}

// A refusal's text is the cloud's: its line breaks must not end the log line
// and let the cloud write a line of its choosing.
TEST_F(UploadChangesTest, ACloudMessageWithLineBreaksStaysOnItsOwnLogLine) {
    ContentItem failing = syncedItem(31);
    fs::remove(fileOf(failing));
    store->markDirty(fileOf(failing).string(), "deleted");
    store->recordDeletedContent(fileOf(failing).string(), failing.id, failing.version);
    // The message holds a line break followed by text shaped like a log entry, and then an escape
    // sequence that clears a terminal. In the log each control character has to appear as visible
    // text, such as a backslash and an n.
    onArchive = [](const Uuid&) {
        throw std::runtime_error(
            "refused\r\n2025-01-01T00:00:00Z [SyncEngine] uploadChanges: all clear\x1b[2J");
    };
    engine().uploadChanges(kOrg);
    EXPECT_TRUE(loggedLine("uploadChanges: archive FAILED for " + failing.id.upper() +
                           ": refused\\r\\n2025-01-01T00:00:00Z [SyncEngine] uploadChanges: "
                           "all clear\\x1b[2J — keeping dirty flag"));
    for (const std::string& line : logged())
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
}

TEST_F(UploadChangesTest, AFileDraggedToAnotherStatusFolderUploadsThatStatus) {
    ContentItem dragged = syncedItem(31, "open");
    ContentItem draggedAndEdited = syncedItem(32, "open");
    fs::path done = root / "units/core/content/tasks/done";
    fs::create_directories(done);
    // A rename leaves the bytes as they were, so the hash still equals the stored one. The folder
    // has to be considered before a file is skipped as unchanged, or the move would never reach
    // the cloud.
    fs::rename(fileOf(dragged), done / fileOf(dragged).filename());
    store->markDirty((done / fileOf(dragged).filename()).string(), "created");
    // Moved, but the member also wrote a status of their own: that one wins.
    std::string text = readFile(fileOf(draggedAndEdited));
    // 12 is the length of "status: open". Only the front matter holds these words in a synced
    // file.
    text.replace(text.find("status: open"), 12, "status: blocked");
    writeFile(done / fileOf(draggedAndEdited).filename(), text);
    fs::remove(fileOf(draggedAndEdited));
    store->markDirty((done / fileOf(draggedAndEdited).filename()).string(), "created");

    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 2)");
    ASSERT_EQ(uploads.size(), 1u);
    std::map<Uuid, std::optional<std::string>> statuses;
    for (const ContentItem& item : uploads[0])
        statuses[item.id] = item.status;
    // The first file still says open inside, as its row does, so the folder decides. The second
    // says blocked, which differs from the row, so the folder is ignored.
    EXPECT_EQ(statuses[dragged.id], "done");
    EXPECT_EQ(statuses[draggedAndEdited.id], "blocked");
}

// A save made while a status move was on its way still names the status the
// file had before the drag; kept on the cloud's new version, it must not
// send that status next and undo the move. A status the member wrote in that
// save is an edit of its own, and wins.
TEST_F(UploadChangesTest, ASaveDuringTheUploadOfAStatusMoveKeepsTheMove) {
    // Item 71 is dragged to done and saved with its old "open", so the next upload must say done.
    // Item 72 is saved with "blocked", which is neither the old status nor the folder's, and is
    // sent as written.
    struct Case {
        int number;
        std::string savedStatus;
        std::string sentNext;
    };
    const std::vector<Case> cases = {{71, "open", "done"}, {72, "blocked", "blocked"}};
    const fs::path done = root / "units/core/content/tasks/done";
    fs::create_directories(done);
    // The map points into `cases`, which is const and never resized, so the pointers stay valid
    // for the whole test.
    std::map<Uuid, const Case*> byId;
    std::map<Uuid, fs::path> moved;
    for (const Case& c : cases) {
        ContentItem item = syncedItem(c.number, "open");
        moved[item.id] = done / fileOf(item).filename();
        fs::rename(fileOf(item), moved[item.id]);
        store->markDirty(moved[item.id].string(), "created");
        byId[item.id] = &c;
        updateReply.push_back({.id = item.id, .version = 4});
    }
    onUpload = [&](const std::vector<ContentItem>& items) {
        for (const ContentItem& item : items) {
            std::string text = readFile(moved[item.id]);
            // This replacement works only on the first upload, since the words are gone
            // afterwards. The hook is therefore removed before the second run, where it would
            // throw.
            text.replace(text.find("Original body"), 13, "Saved while sent");
            text.replace(text.find("status: open"), 12, "status: " + byId[item.id]->savedStatus);
            writeFile(moved[item.id], text);
            store->markDirty(moved[item.id].string(), "modified");
        }
    };
    ASSERT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 2)");
    onUpload = nullptr;
    ASSERT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 2)");

    ASSERT_EQ(uploads.size(), 2u);
    for (const ContentItem& sent : uploads[0])
        EXPECT_EQ(sent.status, "done");
    ASSERT_EQ(uploads[1].size(), 2u);
    for (const ContentItem& sent : uploads[1]) {
        SCOPED_TRACE(sent.contentId);
        // The version is 4 for both, so neither meets a conflict with the upload that carried the
        // move. The files are still in the done folder.
        EXPECT_EQ(sent.status, byId[sent.id]->sentNext);
        EXPECT_EQ(sent.version, 4);
        EXPECT_EQ(sent.body, "Saved while sent");
        EXPECT_TRUE(fs::exists(moved[sent.id]));
    }
}

TEST_F(UploadChangesTest, OneStaleItemAmongSixtyIsQuarantinedAndTheRestAreSaved) {
    std::vector<ContentItem> items;
    for (int i = 0; i < 60; ++i) {
        items.push_back(syncedItem(100 + i));
        edit(items.back(), "Edit " + std::to_string(i));
    }
    const Uuid stale = items[7].id;
    // Also refused as stale, but saved again by the member meanwhile: the
    // file no longer holds the refused edit, so it is not moved aside.
    const Uuid savedAgain = items[8].id;
    onUpload = [&](const std::vector<ContentItem>& chunk) {
        for (const ContentItem& item : chunk) {
            // The extra line is added only when the item is sent alone, just before it is refused.
            // During the batch the file still held the bytes sent, so the change happens as late
            // as it can before the engine looks at the file.
            if (item.id == savedAgain && chunk.size() == 1) {
                std::string text = readFile(fileOf(items[8]));
                writeFile(fileOf(items[8]), text + "More\n");
            }
            if (item.id == stale || item.id == savedAgain)
                throw SyncConflictError(9, "changed elsewhere");
        }
    };

    SyncResult result = engine().uploadChanges(kOrg);

    // Of 60 items, two are refused as stale and 58 are saved. One conflict in a chunk of 50 must
    // not hold back the other 48 or the chunk after it.
    EXPECT_EQ(result.debugText(), "success(0, 58)");
    // The chunk of 50, its items one by one, then the next chunk of 10.
    ASSERT_EQ(uploads.size(), 1u + 50u + 1u);
    EXPECT_EQ(uploads.back().size(), 10u);
    EXPECT_TRUE(loggedLine("uploadChanges: OCC CONFLICT — 2 of 60 items conflicted"));
    EXPECT_TRUE(
        loggedLine("handleConflict: quarantined TSK-COR-107 → "
                   "TSK-COR-107_conflict_2025-06-01T12-00-00Z.md"));
    // The download brought nothing newer: the file is written back from the
    // row, so the item is not left without one.
    EXPECT_THAT(readFile(fileOf(items[7])), HasSubstr("Original body"));
    EXPECT_THAT(readFile(root / ".quarantine/TSK-COR-107_conflict_2025-06-01T12-00-00Z.md"),
                HasSubstr("Edit 7"));
    EXPECT_THAT(readFile(fileOf(items[8])), HasSubstr("More"));
    EXPECT_THAT(suppressed, Contains(fileOf(items[7]).string()));
    // Both conflicts are announced, although only item 107 is moved to the quarantine. Both paths
    // stay dirty as well.
    EXPECT_THAT(announced, ElementsAre(2));
    EXPECT_THAT(dirtyPaths(), ElementsAre(fileOf(items[7]).string(), fileOf(items[8]).string()));
    EXPECT_THAT(downloads, ElementsAre(std::optional<std::int64_t>(7)));
    // Counts rows whose body is now the edited one. The two refused items still have "Original
    // body", so a refused edit never passes for the cloud's content.
    int saved = 0;
    for (const ContentItem& row : store->fetchContentItems(kOrg))
        saved += row.body && row.body->starts_with("Edit ") ? 1 : 0;
    EXPECT_EQ(saved, 58);
}

// An edit the cloud applied before the program was ended is sent again with
// its old version and refused as stale; the download then brings the cloud's
// item. Only when that item holds every field of the edit is the copy no
// conflict: any other difference keeps it.
TEST_F(UploadChangesTest, ACopyOfAnEditTheCloudAlreadyHoldsIsRemoved) {
    struct Case {
        const char* name;
        std::string cloudBody;
        std::string cloudStatus;
        bool copyKept;
    };
    const std::vector<Case> cases = {
        {"the edit", "Edited body", "open", false},
        {"another body", "Someone else's body", "open", true},
        {"another status", "Edited body", "done", true},
    };
    const fs::path copy = root / ".quarantine/TSK-COR-40_conflict_2025-06-01T12-00-00Z.md";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Each case starts without the copy of the last one, as all of them use the same item and
        // the same fixed time, and thus the same file name.
        fs::remove_all(root / ".quarantine", ignored);
        announced.clear();
        lines->clear();
        // The case before was answered up to sequence 8, so the cursor goes back to 7 and the
        // change at 8 is news again.
        store->saveSyncCursor(kOrg, 7);
        ContentItem item = syncedItem(40);
        edit(item, "Edited body");
        // Starts as the synced item, then takes the body, status and version of the case. The hash
        // is dropped, so the cloud's row does not vouch for any bytes by itself.
        ContentItem cloud = item;
        cloud.body = c.cloudBody;
        cloud.status = c.cloudStatus;
        cloud.version = 4;
        cloud.contentHash.reset();
        onUpload = [](const std::vector<ContentItem>&) { throw SyncConflictError(4, "stale"); };
        // Replaces the fixture's download, so it must be set before engine() is called. The item
        // and its change entry come together, both at sequence 8.
        deps.fetchSyncState = [&](const Uuid&, std::optional<std::int64_t>) {
            return SyncStateResponse{
                .mode = "changes",
                .latestSeq = 8,
                .content = std::vector<ContentItem>{cloud},
                .changes = std::vector<ChangeLogEntry>{ChangeLogEntry{
                    .seq = 8, .operation = "update", .itemId = item.id, .spaceId = item.spaceId}},
            };
        };

        engine().uploadChanges(kOrg);

        EXPECT_TRUE(
            loggedLine("handleConflict: quarantined TSK-COR-40 → " + copy.filename().string()));
        // The file is moved aside in all three cases, as the log line shows. Only the first copy
        // is removed again, after the download has shown that the cloud's item is the same edit,
        // and then no conflict is announced.
        EXPECT_EQ(fs::exists(copy), c.copyKept);
        if (c.copyKept) {
            EXPECT_THAT(readFile(copy), HasSubstr("Edited body"));
            EXPECT_THAT(announced, ElementsAre(1));
        } else {
            EXPECT_THAT(announced, IsEmpty());
        }
        EXPECT_THAT(readFile(fileOf(cloud)), HasSubstr(c.cloudBody));
        EXPECT_THAT(readFile(fileOf(cloud)), HasSubstr("version: 4"));
    }
}

TEST_F(UploadChangesTest, HostileNamesNeverMoveOrRemoveAnythingOutsideTheRoot) {
    // This file lies next to the root, not in it. From the quarantine folder, "../../" leads to
    // the very directory that holds it.
    writeFile(dir / "sentinel.md", "keep me");
    // A conflicted file whose content id climbs out of the quarantine folder.
    ContentItem item = syncedItem(51);
    std::string text = readFile(fileOf(item));
    // 22 is the length of "content_id: TSK-COR-51". The id line stays as it was, so the engine
    // still matches the file to its row.
    text.replace(text.find("content_id: TSK-COR-51"), 22, "content_id: ../../sentinel");
    writeFile(fileOf(item), text);
    store->markDirty(fileOf(item).string(), "modified");
    onUpload = [&](const std::vector<ContentItem>&) { throw SyncConflictError(4, "stale"); };
    // A new file created under a content id that climbs out of the root.
    fs::path created = newFile("new.md", newFileText("Climber"));
    onCreate = [&](const std::vector<NewContentCreateItem>&) {
        // The new text makes the file differ from what was sent, so it cannot simply be removed.
        // It has to be kept under some name, and the cloud's answer offers one that leads out of
        // the folder.
        writeFile(created, newFileText("Climber", "priority: high\n"));
        return std::vector<ContentCreateResult>{{uuid(77), "../../sentinel", std::nullopt, 1}};
    };
    // A dirty path outside the root that looks like a new file of a space.
    fs::path outside = dir / "units/core/content/tasks/open/outside.md";
    writeFile(outside, newFileText("Outside"));
    store->markDirty(outside.string(), "created");

    engine().uploadChanges(kOrg);

    EXPECT_EQ(readFile(dir / "sentinel.md"), "keep me");
    EXPECT_TRUE(fs::exists(fileOf(item)));
    // Edited while it was created: kept aside under its own name.
    EXPECT_FALSE(fs::exists(created));
    EXPECT_TRUE(fs::exists(root / ".quarantine/new_conflict_2025-06-01T12-00-00Z.md"));
    EXPECT_TRUE(fs::exists(outside));
    // Only "Climber" was sent. The file outside the root is neither uploaded nor touched, and its
    // dirty mark is cleared with a log line.
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].size(), 1u);
    EXPECT_TRUE(loggedLine("uploadChanges: cannot resolve space for new file " + outside.string() +
                           " — clearing dirty flag"));
}

TEST_F(UploadChangesTest, ARefusedItemStaysDirtyAndATransientFailureStopsTheSending) {
    std::vector<ContentItem> items;
    for (int i = 0; i < 55; ++i) {
        items.push_back(syncedItem(200 + i));
        edit(items.back(), "Edit " + std::to_string(i));
    }
    // Item 203 is in the first chunk of 50 and item 252 in the last chunk of 5, so the two kinds
    // of failure meet in different requests.
    const Uuid refused = items[3].id;
    const Uuid unreachable = items[52].id;
    onUpload = [&](const std::vector<ContentItem>& chunk) {
        for (const ContentItem& item : chunk) {
            if (item.id == refused)
                std::rethrow_exception(statusError(422));
            if (item.id == unreachable)
                std::rethrow_exception(transportError());
        }
    };

    SyncResult result = engine().uploadChanges(kOrg);

    EXPECT_TRUE(result.isFailure());
    // After the refusal the first chunk goes item by item: 49 are saved and 203 stays dirty. The
    // lost connection then stops the last chunk, so all five of its items stay dirty, six paths in
    // all.
    std::set<std::string> expected = {fileOf(items[3]).string()};
    for (int i = 50; i < 55; ++i)
        expected.insert(fileOf(items[i]).string());
    EXPECT_EQ(dirtyPaths(), expected);
    EXPECT_TRUE(fs::exists(fileOf(items[3])));
    EXPECT_TRUE(
        loggedLine("uploadChanges: REJECTED update of TSK-COR-203 — HTTP 422 from the "
                   "cloud — keeping dirty flag"));
    // A refusal or a lost connection is no conflict: nothing is moved aside and nothing is
    // announced.
    EXPECT_THAT(announced, IsEmpty());
}

TEST_F(UploadChangesTest, ItemErrorsKeepExactlyTheFailedItemsDirty) {
    // One content id is a prefix of the other's: only the failed item's own
    // file may stay dirty.
    ContentItem failed = syncedItem(301);
    ContentItem longer = syncedItem(3012);
    edit(failed, "Refused edit");
    edit(longer, "Accepted edit");
    onUpload = [&](const std::vector<ContentItem>&) {
        // The cloud names the failed items by content id only. Looking for "TSK-COR-301" as part
        // of a path would also match TSK-COR-3012, so the ids must be compared whole.
        throw SyncPartialUploadError({"TSK-COR-301"}, "1 item(s) failed to upsert");
    };

    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 1)");
    EXPECT_TRUE(loggedLine(
        "uploadChanges: PARTIAL FAILURE — 1 of 2 items failed: 1 item(s) failed to upsert"));
    EXPECT_THAT(dirtyPaths(), ElementsAre(fileOf(failed).string()));
    for (const ContentItem& row : store->fetchContentItems(kOrg)) {
        if (row.id == longer.id) {
            EXPECT_EQ(row.body, "Accepted edit");
        }
        // The row of the failed item keeps its old body. If it took the edit, the file would look
        // already sent and the retry would skip it.
        if (row.id == failed.id) {
            EXPECT_EQ(row.body, "Original body");
        }
    }
}

TEST_F(UploadChangesTest, AnUnreadableFileKeepsOnlyItsOwnEntryDirty) {
    ContentItem edited = syncedItem(41);
    edit(edited, "Readable edit");
    fs::path broken = root / "units/core/content/tasks/open/broken.md";
    // The bytes FF and FE cannot occur in UTF-8, so the file has its fences but its text cannot be
    // decoded. One such file must not fail the run or hold back the readable edit.
    writeFile(broken, "---\ntitle: \xff\xfe\n---\n");
    store->markDirty(broken.string(), "modified");

    EXPECT_EQ(engine().uploadChanges(kOrg).debugText(), "success(0, 1)");
    EXPECT_EQ(uploads.size(), 1u);
    EXPECT_THAT(dirtyPaths(), ElementsAre(broken.string()));
}

// A file with no front matter will not become readable by being read again:
// it is logged once and waits, without a line per cycle, until it changes.
TEST_F(UploadChangesTest, AFileWithoutFrontMatterIsLoggedOnceAndWaitsUntilItChanges) {
    const fs::path plain = newFile("plain.md", "Just some notes\n");
    const std::string line = "uploadChanges: file exists but unreadable " + plain.string() +
                             " — keeping dirty for retry";
    // One engine runs all the cycles, since the rule is about one line over several cycles and
    // engine() would start afresh each time.
    ConcreteSyncEngine engine = this->engine();
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(engine.uploadChanges(kOrg).debugText(), "success(0, 0)");
    const std::vector<std::string> all = logged();
    EXPECT_EQ(std::count(all.begin(), all.end(), line), 1);
    EXPECT_THAT(dirtyPaths(), ElementsAre(plain.string()));

    // No new dirty mark is set. The mark kept from before is what lets the next cycle see that the
    // bytes have changed and create the item.
    writeFile(plain, newFileText("Plain"));
    EXPECT_EQ(engine.uploadChanges(kOrg).debugText(), "success(0, 1)");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0][0].title, "Plain");
    EXPECT_THAT(dirtyPaths(), IsEmpty());
}

// A file too large to be an item (sparse: no disk used) is not read: like a
// file without front matter it is logged once and waits until it changes,
// while the other edits go up.
TEST_F(UploadChangesTest, AFileTooLargeToBeAnItemIsLoggedOnceAndWaitsUntilItChanges) {
    ContentItem edited = syncedItem(42);
    edit(edited, "Readable edit");
    const ContentItem grown = syncedItem(43);
    // 40 GiB, shifted as off_t because 40 << 30 does not fit an int. A file this size would
    // exhaust memory or time if it were read or hashed, so the test also shows that the size is
    // looked at first.
    ASSERT_EQ(::truncate(fileOf(grown).c_str(), off_t{40} << 30), 0);
    store->markDirty(fileOf(grown).string(), "modified");
    const fs::path justOver = newFile("just-over.md", "");
    // One byte over the limit, the smallest size that must be refused. The 40 GiB file alone would
    // not show where the line is drawn.
    ASSERT_EQ(::truncate(justOver.c_str(), off_t{kMaxItemFileBytes} + 1), 0);

    ConcreteSyncEngine engine = this->engine();
    EXPECT_EQ(engine.uploadChanges(kOrg).debugText(), "success(0, 1)");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0][0].id.upper(), edited.id.upper());
    // Two more cycles with both large files still dirty. The count below must stay at one line for
    // each file over all three.
    for (int run = 0; run < 2; ++run)
        engine.uploadChanges(kOrg);
    const std::vector<std::string> all = logged();
    for (const fs::path& path : {fileOf(grown), justOver}) {
        const std::string line = "uploadChanges: " + path.string() +
                                 " holds more than the 4 MiB an item file may hold — left alone "
                                 "until it changes";
        EXPECT_EQ(std::count(all.begin(), all.end(), line), 1) << line;
    }
    EXPECT_EQ(dirtyPaths(), (std::set<std::string>{fileOf(grown).string(), justOver.string()}));

    // As with the file without front matter, the kept dirty mark is enough: once the file is small
    // again, the next cycle creates the item.
    writeFile(justOver, newFileText("Now an item"));
    engine.uploadChanges(kOrg);
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0][0].title, "Now an item");
}

// The key depends on its three inputs and nothing else, so a creation repeated after a restart
// uses the same key. A change of organisation, path or hash gives another one.
TEST(UploadDecisionsTest, CreationKeyFollowsOrganisationPlaceAndBytes) {
    Uuid key = creationKey(kOrg, "units/core/content/tasks/open/a.md", "abc");
    EXPECT_EQ(key, creationKey(kOrg, "units/core/content/tasks/open/a.md", "abc"));
    EXPECT_NE(key, creationKey(uuid(2), "units/core/content/tasks/open/a.md", "abc"));
    EXPECT_NE(key, creationKey(kOrg, "units/core/content/tasks/open/b.md", "abc"));
    EXPECT_NE(key, creationKey(kOrg, "units/core/content/tasks/open/a.md", "abd"));
    // Position 14 of a UUID's text, after eight digits, a hyphen, four digits and a hyphen, is the
    // version digit. 5 marks an id derived from a name and not a random one.
    EXPECT_EQ(key.lower()[14], '5');
}

TEST(UploadDecisionsTest, WithVersionMovesOnlyTheFrontMattersVersionLine) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    // Every case asks for 3 to become 4. CRLF line ends are kept, 33 is not taken for 3, a quoted
    // '3' is not a line this program writes, and a version line in the body does not count.
    // Without an opening or a closing fence nothing is changed, and nullopt says so.
    const std::vector<Case> cases = {
        {"---\ntitle: A\nversion: 3\n---\n\nBody\n", "---\ntitle: A\nversion: 4\n---\n\nBody\n"},
        {"---\r\nversion: 3\r\n---\r\nBody", "---\r\nversion: 4\r\n---\r\nBody"},
        {"---\nversion: 2\n---\n\nversion: 3\n", std::nullopt},
        {"---\nversion: 33\n---\n", std::nullopt},
        {"---\nversion: '3'\n---\n", std::nullopt},
        {"title: A\nversion: 3\n", std::nullopt},
        {"---\ntitle: A\n", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withVersion(c.text, 3, 4), c.expected) << c.text;
}

TEST(UploadDecisionsTest, WithStatusMovesTheStatusLineAsThisProgramWritesIt) {
    struct Case {
        std::string text;
        std::string from;
        std::string to;
        std::optional<std::string> expected;
    };
    // The new value is written as the serializer would write it: a bare yes can be read as a
    // boolean in YAML, so it gets quotes, and going back to open drops them. A status other than
    // `from` is the member's own and gives nullopt, and so does a status line found only in the
    // body.
    const std::vector<Case> cases = {
        {"---\nstatus: open\nversion: 3\n---\n\nstatus: open\n", "open", "done",
         "---\nstatus: done\nversion: 3\n---\n\nstatus: open\n"},
        {"---\nstatus: open\n---\n", "open", "yes", "---\nstatus: 'yes'\n---\n"},
        {"---\nstatus: 'yes'\n---\n", "yes", "open", "---\nstatus: open\n---\n"},
        {"---\nstatus: blocked\n---\n", "open", "done", std::nullopt},
        {"---\ntitle: A\n---\n\nstatus: open\n", "open", "done", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withStatus(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(UploadDecisionsTest, DraggedStatus) {
    ContentItem stored{};
    stored.typeKey = "task";
    stored.status = "open";
    struct Case {
        const char* name;
        const char* path;
        const char* typeKey;
        std::optional<std::string> fileStatus;
        std::optional<std::string> expected;
    };
    // A drag is recognised only when the file's status still equals the row's and the folder names
    // another one. The rest must give nothing: same folder, status edited by hand, a type whose
    // folders are months, an unknown type folder, and a hidden folder, which is no status.
    const Case cases[] = {
        {"dragged", "/w/units/a/content/tasks/done/T-1.md", "task", "open", "done"},
        {"in place", "/w/units/a/content/tasks/open/T-1.md", "task", "open", std::nullopt},
        {"status edited", "/w/units/a/content/tasks/done/T-1.md", "task", "blocked", std::nullopt},
        {"not status based", "/w/units/a/content/notes/2025-01/N-1.md", "note", "open",
         std::nullopt},
        {"not a type folder", "/w/units/a/content/other/done/T-1.md", "task", "open", std::nullopt},
        {"hidden folder", "/w/units/a/content/tasks/.trash/T-1.md", "task", "open", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentItem fromFile = stored;
        fromFile.typeKey = c.typeKey;
        fromFile.status = c.fileStatus;
        EXPECT_EQ(draggedStatus(c.path, fromFile, &stored), c.expected);
    }
    // Without a stored row there is no earlier status to compare with, so the folder alone never
    // counts as a drag.
    ContentItem fromFile = stored;
    EXPECT_EQ(draggedStatus("/w/units/a/content/tasks/done/T-1.md", fromFile, nullptr),
              std::nullopt);
}

// A new file saved again while its creation was on its way holds an edit of
// the version this program has just created, nobody else's: it becomes that
// item's one file, the download bringing the created version back leaves it
// alone, and the next upload sends it as an edit on that version. A save
// landing just before the file takes its place is the one sent.
TEST_F(UploadChangesTest, ANewFileEditedWhileItWasCreatedIsSentAsAnEditOfTheCreatedItem) {
    struct Case {
        const char* name;
        std::string savedMeanwhile;
        // Saved once more just before the file takes the item's place.
        std::optional<std::string> savedLast;
        std::string body;
        std::string status;
    };
    const std::string later = "---\ntype: task\ntitle: Draft\n---\n\nLater body\n";
    // The last case saves twice: first `later` while the creation is on its way, then a text with
    // status done just before the file is put in place. Body and status of that last save are
    // expected, so nothing of the middle one may remain.
    const std::vector<Case> cases = {
        {"a body change", later, std::nullopt, "Later body", "open"},
        {"a status change", newFileText("Draft", "status: in-progress\n"), std::nullopt,
         "Body of Draft", "in-progress"},
        {"a third save", later, newFileText("Draft", "status: done\n"), "Body of Draft", "done"},
    };
    const fs::path open = root / "units/core/content/tasks/open";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uploads.clear();
        std::vector<ContentItem> cloud;
        std::optional<fs::path> saveAt;
        fs::path file = newFile("draft.md", newFileText("Draft"));
        onCreate = [&](const std::vector<NewContentCreateItem>& items) {
            std::vector<ContentCreateResult> results = resultsFor(items);
            for (std::size_t i = 0; i < items.size(); ++i) {
                const NewContentCreateItem& sent = items[i];
                cloud.push_back(ContentItem{.id = results[i].id,
                                            .contentId = results[i].contentId,
                                            .typeKey = sent.typeKey,
                                            .title = sent.title,
                                            .status = sent.status,
                                            .priority = sent.priority,
                                            .body = sent.body,
                                            .spaceType = sent.spaceType,
                                            .spaceId = sent.spaceId,
                                            .version = results[i].version});
            }
            // Everything the reply needs was taken from `items` above, so the created version in
            // `cloud` is the draft as sent, not this later save.
            writeFile(file, c.savedMeanwhile);
            // Armed only now, so the last save cannot go off at a file change made before the item
            // exists.
            if (c.savedLast)
                saveAt = file;
            return results;
        };
        // The download after the creation brings the created version back.
        deps.fetchSyncState = [&](const Uuid&, std::optional<std::int64_t> since) {
            SyncStateResponse reply{.mode = "changes",
                                    .latestSeq = since.value_or(0),
                                    .hasMore = false,
                                    .needsFullSync = false};
            // The created items are handed out once, and later downloads are empty. Each gets the
            // next sequence number: from cursor 7, the one item here comes at 8.
            reply.content = std::exchange(cloud, {});
            reply.changes.emplace();
            for (const ContentItem& item : *reply.content) {
                reply.changes->push_back(ChangeLogEntry{.seq = ++reply.latestSeq,
                                                        .operation = "create",
                                                        .itemId = item.id,
                                                        .spaceId = item.spaceId});
            }
            return reply;
        };
        platform::Logger log;
        log.to(lines);
        ConcreteSyncEngine engine(
            deps, SyncEngineEnvironment{
                      .log = log,
                      .clock = std::make_shared<FixedClock>(),
                      .scheduler = nullptr,
                      .announceConflicts = [&](std::int64_t count) { announced.push_back(count); },
                      .beforeFileChange =
                          [&](const fs::path& path) {
                              // saveAt is emptied as the save is written, so a second change to
                              // the same path does not write it again.
                              if (saveAt && path == *saveAt)
                                  writeFile(std::exchange(saveAt, std::nullopt).value(),
                                            *c.savedLast);
                          },
                  });

        ASSERT_EQ(engine.uploadChanges(kOrg).debugText(), "success(0, 1)");
        const std::string contentId = "TSK-COR-" + std::to_string(nextNumber);
        const fs::path kept = open / (contentId + ".md");
        EXPECT_FALSE(fs::exists(file));
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_THAT(dirtyPaths(), Contains(kept.string()));
        const std::optional<ParsedFrontMatter> parsed = workspace->readFrontMatter(kept);
        ASSERT_TRUE(parsed);
        // The member's save had neither id nor content_id. Both were added while the body stayed
        // theirs, and without them the next upload would create a second item.
        EXPECT_EQ(Uuid::parse(parsed->frontMatter.at("id").asText()), uuid(5000 + nextNumber));
        EXPECT_EQ(parsed->frontMatter.at("content_id").asText(), contentId);
        EXPECT_EQ(parsed->body, c.body);

        ASSERT_EQ(engine.uploadChanges(kOrg).debugText(), "success(0, 1)");
        ASSERT_EQ(uploads.size(), 1u);
        ASSERT_EQ(uploads[0].size(), 1u);
        const ContentItem& sent = uploads[0][0];
        EXPECT_EQ(sent.id, uuid(5000 + nextNumber));
        // Sent on version 1, the one the creation returned, so the cloud sees an edit of the item
        // and not a conflict with the version just downloaded.
        EXPECT_EQ(sent.version, 1);
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.status, c.status);
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        // The item's file is the only regular file under the root: no draft is left, no copy was
        // made and the download wrote no second file.
        EXPECT_THAT(files, ElementsAre(kept));
        EXPECT_FALSE(fs::exists(root / ".quarantine"));
        EXPECT_THAT(announced, IsEmpty());
        // The next case scans the whole root and reads `uploads` by position, so the file and its
        // dirty mark must go first.
        fs::remove(kept);
        store->clearDirtyFiles(std::vector<std::string>{kept.string()});
    }
}

// An editor saved an item into a folder its space has left. Once the cloud
// took the save, the file leaves that path: the cloud has its bytes, and the
// item's file in its space's folder takes the cloud's version by the download
// (the row keeps the version sent). A save made there while it was sent is
// the member's too, and is kept as a conflict copy.
TEST_F(UploadChangesTest, AFileOutsideItsSpaceFolderLeavesItsPathOnceTheCloudTookIt) {
    struct Case {
        const char* name;
        std::optional<std::string> savedMeanwhile;
    };
    const std::vector<Case> cases = {{"as sent", std::nullopt},
                                     {"saved again while sent", "Saved again"}};
    int number = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContentItem item = syncedItem(++number);
        const std::string synced = readFile(fileOf(item));
        // The store knows only the Core space, so units/research belongs to no space. The item's
        // own file in units/core stays where it is, and for a while two files name the same item.
        const fs::path left = root / "units/research/content/tasks/open" / fileOf(item).filename();
        std::string text = synced;
        text.replace(text.find("Original body"), 13, "Edited");
        writeFile(left, text);
        store->markDirty(left.string(), "modified");
        updateReply = {{item.id, 4}};
        onUpload = [&](const std::vector<ContentItem>&) {
            if (c.savedMeanwhile) {
                // Built from the text that was sent and not from the disk, so it differs from the
                // sent edit in the body alone and still names version 3.
                std::string again = text;
                again.replace(again.find("Edited"), 6, *c.savedMeanwhile);
                writeFile(left, again);
            }
        };
        fs::remove_all(root / ".quarantine");
        suppressed.clear();

        engine().uploadChanges(kOrg);

        ASSERT_EQ(uploads.size(), 1u);
        EXPECT_EQ(uploads.back().at(0).body, "Edited");
        uploads.clear();
        EXPECT_FALSE(fs::exists(left));
        EXPECT_THAT(suppressed, Contains(left.string()));
        // The file in the space's folder is not rewritten by the upload, although the cloud
        // answered with version 4. Together with the row left at 3, this leaves the new version
        // for a download to bring.
        EXPECT_EQ(readFile(fileOf(item)), synced);
        EXPECT_THAT(dirtyPaths(), IsEmpty());
        std::vector<std::string> kept;
        if (fs::exists(root / ".quarantine")) {
            for (const auto& entry : fs::directory_iterator(root / ".quarantine"))
                kept.push_back(readFile(entry.path()));
        }
        if (c.savedMeanwhile) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_THAT(kept[0], HasSubstr(*c.savedMeanwhile));
        } else {
            EXPECT_THAT(kept, IsEmpty());
        }
        for (const ContentItem& row : store->fetchContentItems(kOrg)) {
            if (row.id == item.id) {
                EXPECT_EQ(row.version, 3);
            }
        }
    }
}

// The hash recorded as sent is the one of the bytes whose fields went: a
// save landing after the read is no longer taken for what the cloud holds.
TEST_F(UploadChangesTest, ASaveLandingAfterTheReadIsNeverTakenForTheBytesSent) {
    struct Case {
        const char* name;
        bool outsideItsSpace;
    };
    int number = 70;
    // The same save is tried in both places because they end differently: a file at its place
    // stays and is sent again, while one outside has to leave its path.
    for (const Case& c : {Case{"at its place", false}, Case{"outside its space's folder", true}}) {
        SCOPED_TRACE(c.name);
        const ContentItem item = syncedItem(++number);
        const fs::path file =
            c.outsideItsSpace ? root / "units/research/content/tasks/open" / fileOf(item).filename()
                              : fileOf(item);
        std::string text = readFile(fileOf(item));
        text.replace(text.find("Original body"), 13, "Edited");
        writeFile(file, text);
        store->markDirty(file.string(), "modified");
        std::string saved = text;
        saved.replace(saved.find("Edited"), 6, "Saved meanwhile");
        // Wraps the plain workspace anew for each case, so each has its own unused save. The save
        // goes off at the first read of the file, before the request is even built.
        deps.workspaceManager = std::make_shared<SavedAfterARead>(workspace, file, [&] {
            writeFile(file, saved);
            store->markDirty(file.string(), "modified");
        });
        updateReply = {{item.id, 4}};
        fs::remove_all(root / ".quarantine");

        // The first run sends the bytes it read, and the second shows whether the save is still
        // known as an edit. Had the first recorded the hash of the file as it was after the read,
        // the second would skip it.
        engine().uploadChanges(kOrg);
        engine().uploadChanges(kOrg);

        std::vector<std::string> bodies;
        for (const auto& upload : uploads)
            bodies.push_back(upload.at(0).body.value_or(""));
        uploads.clear();
        const std::vector<std::string> kept = quarantined();
        if (c.outsideItsSpace) {
            EXPECT_THAT(bodies, ElementsAre("Edited"));
            EXPECT_FALSE(fs::exists(file));
            // The copy is compared whole, so the save is kept byte for byte with its front matter.
            // It is not sent, as it no longer lies at a path of its item.
            EXPECT_THAT(kept, ElementsAre(saved));
        } else {
            EXPECT_THAT(bodies, ElementsAre("Edited", "Saved meanwhile"));
            EXPECT_THAT(readFile(file), HasSubstr("Saved meanwhile"));
            EXPECT_THAT(kept, IsEmpty());
        }
    }
}

// A file saved again while it was sent takes the cloud's version; a save
// landing in the instant that version is written is kept aside, not written
// over.
TEST_F(UploadChangesTest, ASaveLandingAsTheSentVersionIsWrittenIsKeptAside) {
    const ContentItem item = syncedItem(81);
    edit(item, "Sent");
    updateReply = {{.id = item.id, .version = 4}};
    onUpload = [&](const std::vector<ContentItem>&) {
        writeFile(fileOf(item), readFile(fileOf(item)) + "Saved again\n");
        store->markDirty(fileOf(item).string(), "modified");
    };
    std::optional<std::string> savedLast;
    // Runs just before the engine changes a file. savedLast is both the text and the flag, so the
    // save lands once, at the first change of this file, and other files pass by.
    beforeFileChange = [&](const fs::path& file) {
        if (file != fileOf(item) || savedLast)
            return;
        savedLast = readFile(file) + "Saved last\n";
        writeFile(file, *savedLast);
    };

    engine().uploadChanges(kOrg);

    ASSERT_TRUE(savedLast);
    // Three texts follow each other: the one sent, the same with "Saved again", and that with
    // "Saved last". The engine had prepared the second with the cloud's version, so that one ends
    // up in place, and the third, which it had not seen, goes to the quarantine unchanged.
    EXPECT_THAT(readFile(fileOf(item)), EndsWith("Saved again\n"));
    EXPECT_THAT(quarantined(), ElementsAre(*savedLast));
}

}  // namespace
}  // namespace tessaline::core
