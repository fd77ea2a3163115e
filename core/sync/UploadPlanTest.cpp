/*
 * Checks the upload's decisions as tables: a stored state and what was found for a dirty entry go
 * into planUpload, and the actions that come back are turned into text lines and compared in
 * order. Small builders make the inputs, a fixed state with one space and three stored tasks and
 * snapshots made from item text, and each test changes just the parts its cases depend on. Nothing
 * here opens a file, so paths, hashes and inodes are plain values chosen to match or differ.
 * Fields the text lines leave out, such as the idempotency key, are read from the action itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "core/sync/UploadPlan.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {
namespace {

using platform::Uuid;
using ::testing::ElementsAreArray;

// Builds a valid id from a small number, so that ids can be told apart in a failure: uuid(11) ends
// in 000000000011. The fixed part is 24 characters and the padded number 12, which with the
// terminator fills the 37 of the buffer. The number must not be negative, as a minus sign would
// take a digit's place and the parse result is dereferenced unchecked.
Uuid uuid(int number) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *Uuid::parse(text);
}

// kOpen is built from this string, so it must stay defined first: within one source file such
// constants are initialised from top to bottom.
const std::string kRoot = "/w/org";
// The status folder "open" of the Core unit's tasks. It ends in a slash, so a test appends just
// the file name.
const std::string kOpen = kRoot + "/units/core/content/tasks/open/";

// The actions as one line each, so a table row shows what was decided.
std::string describe(const UploadAction& action) {
    // Has one overload for each alternative of UploadAction and no catch-all, so a new kind of
    // action does not compile here until it is given a line of its own.
    struct Describe {
        std::string operator()(const upload::Log& a) const { return "log: " + a.line; }
        std::string operator()(const upload::Clear& a) const { return "clear " + a.entry.path; }
        std::string operator()(const upload::Keep& a) const { return "keep " + a.entry.path; }
        std::string operator()(const upload::Archive& a) const {
            return "archive " + a.id.upper() + " v" + std::to_string(a.version) + " " +
                   a.entry.path;
        }
        // Leaves out the idempotency key, the signature, the file's id and sentBefore. A test that
        // depends on one of these has to take the Create out of the variant, as the creation tests
        // do.
        std::string operator()(const upload::Create& a) const {
            return "create " + a.item.title + " in " + a.item.spaceType + "/" +
                   a.item.spaceId.upper() + " " + a.item.status.value_or("-") + "/" +
                   a.item.priority.value_or("-") + " hash " + a.contentHash + " from " +
                   a.entry.path;
        }
        // The version shown is the one the item is sent on, not fileVersion, which may be older.
        // The item's space type is not shown either, so a change to it goes unnoticed unless a
        // test reads it from the action.
        std::string operator()(const upload::Send& a) const {
            std::string text = "send " + a.item.contentId + " v" + std::to_string(a.item.version) +
                               " status " + a.item.status.value_or("-");
            // Each mark is added just when it applies. As lines are compared whole, an expected
            // line without the mark also asserts that the action does not carry it.
            if (a.draggedFrom)
                text += " (dragged from " + *a.draggedFrom + ")";
            if (a.outsideItsSpace)
                text += " (outside its space)";
            return text + " hash " + a.item.contentHash.value_or("-") + " from " + a.entry.path;
        }
        std::string operator()(const upload::SetAside& a) const {
            return "set aside " + a.item.contentId + " hash " + a.item.contentHash.value_or("-") +
                   (a.holdsTheBytesSent ? " (the bytes sent)" : "") + " from " + a.entry.path;
        }
        std::string operator()(const upload::RememberRefused& a) const {
            return "remember " + a.path;
        }
    };
    return std::visit(Describe{}, action);
}

// Keeps the order of the actions, which is part of what is tested: the upload applies them in that
// order and the log lines stand among them.
std::vector<std::string> describe(const std::vector<UploadAction>& actions) {
    std::vector<std::string> lines;
    for (const UploadAction& action : actions)
        lines.push_back(describe(action));
    return lines;
}

// The one space the default state lists. The tests' paths under units/core count as inside its
// folder, and units/sales or units/research match no listed space.
Space coreUnit() {
    return Space{
        .spaceType = "unit", .spaceId = uuid(100), .spaceName = "Core", .permission = "write"};
}

// A stored task of the Core unit at v3, its stored hash "h-stored".
ContentItem storedTask(int number, std::string status = "open") {
    ContentItem item{};
    item.id = uuid(number);
    item.contentId = "TSK-" + std::to_string(number);
    item.typeKey = "task";
    item.title = "Item " + std::to_string(number);
    item.status = std::move(status);
    item.body = "Body";
    item.spaceType = "unit";
    item.spaceId = uuid(100);
    item.version = 3;
    item.contentHash = "h-stored";
    return item;
}

// The item file of a stored task with some fields changed.
std::string taskText(const ContentItem& stored, const std::string& status, std::int64_t version,
                     const std::string& body) {
    // Works on a copy whose id, space and title stay those of the stored item, so the text still
    // identifies that item and differs from it just in status, version and body.
    ContentItem item = stored;
    item.status = status;
    item.version = version;
    item.body = body;
    return MarkdownSerializer::serialize(item);
}

// The starting point of the tests: TSK-11 to TSK-13 stored as open at v3, and creation allowed.
// The bases, sent uploads, paths and creations stay empty, so a test that needs one of these
// records fills it in itself and the other rules stay out of play.
UploadState state() {
    UploadState state{.orgId = uuid(1), .root = kRoot, .spaces = {coreUnit()}};
    state.storedItems = {storedTask(11), storedTask(12), storedTask(13)};
    state.canCreate = true;
    return state;
}

// A snapshot of a file that was read and parsed. The hash is given apart from the text and need
// not belong to it, which lets a case hold edited text under the stored hash, or the other way
// round, and so show which of the two a decision rests on.
UploadSnapshot parsed(const std::string& path, const std::string& text,
                      std::optional<std::string> hash) {
    UploadSnapshot snapshot{.entry = {.path = path, .changeType = "modified"}};
    snapshot.kind = UploadSnapshot::Kind::parsed;
    snapshot.frontMatter = MarkdownSerializer::parseFrontMatter(text);
    snapshot.hash = std::move(hash);
    // No hash stands for bytes that could not be hashed, and such a snapshot then carries a
    // reason. The "bytes unreadable" case expects this very word back in its log line.
    if (!snapshot.hash)
        snapshot.hashError = "gone";
    return snapshot;
}

// One entry planned by itself, with the full list of lines expected for it. An empty list is an
// expectation too: the entry must yield no action and so stay dirty.
struct Case {
    const char* name;
    UploadSnapshot snapshot;
    std::vector<std::string> expected;
};

// Plans each case in a run of its own against the same unchanged state, so cases cannot affect one
// another and their order has no meaning. Rules that weigh several files of one run cannot be
// tested through it.
void check(const UploadState& state, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Puts the case's name into a failure's message, since the cases of a table share one
        // assertion line.
        SCOPED_TRACE(c.name);
        // The match is on count and order as well as text, so an extra log line or a Clear in the
        // wrong place fails the case.
        EXPECT_THAT(describe(planUpload(state, {c.snapshot})), ElementsAreArray(c.expected));
    }
}

TEST(UploadPlanTest, DeletedFilesAreArchivedByTombstoneOrStoredPath) {
    // The qualified name is needed because the new variable is already in scope in its own
    // initialiser and hides the function of the same name.
    UploadState state = ::tessaline::core::state();
    state.storedByPath = {{kOpen + "TSK-12.md", uuid(12)}};
    // The barest deletion: no tombstone and nothing at the path. What is then decided depends on
    // storedByPath alone, so TSK-12.md is archived at its stored v3 and new.md, which no stored
    // item has, is just cleared.
    auto deleted = [](const std::string& path) {
        return UploadSnapshot{.entry = {.path = path, .changeType = "deleted"}};
    };
    UploadSnapshot tombstone = deleted(kOpen + "TSK-11.md");
    // The tombstone says v2 while the stored row is at v3. The expected archive names v2, which
    // shows that the tombstone's version is used and not the row's.
    tombstone.tombstone = DeletedContent{uuid(11), 2};
    UploadSnapshot back = deleted(kOpen + "TSK-11.md");
    // With no tombstone and a file at the path again, the deletion cannot be taken at its word.
    // The entry is expected to be kept dirty and nothing archived.
    back.onDisk = true;
    const std::string id12 = uuid(12).upper();
    check(state, {
                     {"tombstone",
                      tombstone,
                      {"archive " + uuid(11).upper() + " v2 " + kOpen + "TSK-11.md"}},
                     {"back on disk",
                      back,
                      {"log: uploadChanges: missing delete metadata for path " + kOpen +
                           "TSK-11.md — file still on disk, keeping dirty flag",
                       "keep " + kOpen + "TSK-11.md"}},
                     {"stored at the path",
                      deleted(kOpen + "TSK-12.md"),
                      {"archive " + id12 + " v3 " + kOpen + "TSK-12.md",
                       "log: uploadChanges: resolved delete via DB lookup for " + kOpen +
                           "TSK-12.md → TSK-12 v3"}},
                     {"never synced",
                      deleted(kOpen + "new.md"),
                      {"log: uploadChanges: clearing orphan dirty flag for " + kOpen +
                           "new.md — file gone, no DB record (was never synced)",
                       "clear " + kOpen + "new.md"}},
                 });
}

TEST(UploadPlanTest, FilesOfKnownItemsAreSentUnlessTheyHoldTheStoredItem) {
    UploadState state = ::tessaline::core::state();
    // TSK-13 was sent from its file on v2 and the cloud made it v3.
    state.sent = {{uuid(13), {uuid(13), "h-sent", kOpen + "TSK-13.md", 2, 3}}};
    // What this program last wrote into TSK-11's file, before its row moved on.
    state.bases = {{uuid(11), "h-written"}};
    const ContentItem stored = storedTask(11);
    const std::string file = kOpen + "TSK-11.md";
    // The stored item exactly as it would be written to disk. Its real hash is neither "h-stored"
    // nor the recorded base "h-written", so the case that uses it can be skipped just by
    // comparison with the stored item's own rendering.
    const std::string rendering = MarkdownSerializer::serialize(stored);
    const std::string done = kRoot + "/units/core/content/tasks/done/TSK-11.md";
    // Three ways of being unchanged are told apart: the stored hash, the stored item's rendering
    // and the recorded base, which clears even a file naming v2. The folder counts before them: in
    // done/ with status open and the stored hash, the file is sent as done. If its front matter
    // says blocked where the row says open, the edited status wins over the folder and no drag is
    // noted.
    check(
        state,
        {
            {"edited",
             parsed(file, taskText(stored, "open", 3, "Edited"), "h-edit"),
             {"send TSK-11 v3 status open hash h-edit from " + file}},
            {"hash unchanged",
             parsed(file, taskText(stored, "open", 3, "Edited"), "h-stored"),
             {"log: uploadChanges: skipping TSK-11 — hash unchanged (h-stored)", "clear " + file}},
            {"the stored item as written",
             parsed(file, rendering, platform::sha256Hex(rendering)),
             {"log: uploadChanges: skipping TSK-11 — the file holds the stored item unchanged",
              "clear " + file}},
            {"what this program wrote last",
             parsed(file, taskText(stored, "open", 2, "Older"), "h-written"),
             {"log: uploadChanges: skipping TSK-11 — the file holds the stored item unchanged",
              "clear " + file}},
            {"no hash",
             parsed(file, taskText(stored, "open", 3, "Edited"), std::nullopt),
             {"send TSK-11 v3 status open hash - from " + file}},
            // The move is the edit, even with the bytes unchanged.
            {"dragged",
             parsed(done, rendering, "h-stored"),
             {"log: uploadChanges: TSK-11 moved to status folder done — uploading it as its "
              "status",
              "send TSK-11 v3 status done (dragged from open) hash h-stored from " + done}},
            {"dragged, status edited",
             parsed(done, taskText(stored, "blocked", 3, "B"), "h-b"),
             {"send TSK-11 v3 status blocked hash h-b from " + done}},
        });

    // A file naming an older version: sent on the stored one only when it is
    // an edit of what this program sent, which the cloud answered with it.
    const ContentItem own = storedTask(13);
    // TSK-12 has no record of a sent upload, so nothing ties its v2 file to the stored v3. It is
    // expected to go out on v2, the version it names, while TSK-13's record from v2 to v3 lifts
    // the same kind of file to v3.
    const ContentItem theirs = storedTask(12);
    check(state, {
                     {"an edit of the bytes sent",
                      parsed(kOpen + "TSK-13.md", taskText(own, "open", 2, "Late"), "h-late"),
                      {"log: uploadChanges: TSK-13 names v2 and is an edit of what this program "
                       "sent, which the cloud made v3 — sending it on v3",
                       "send TSK-13 v3 status open hash h-late from " + kOpen + "TSK-13.md"}},
                     {"another's version after it",
                      parsed(kOpen + "TSK-12.md", taskText(theirs, "open", 2, "Late"), "h-late"),
                      {"send TSK-12 v2 status open hash h-late from " + kOpen + "TSK-12.md"}},
                 });
}

// The record of the last upload judges a file: at the path the bytes sent
// were read from, on their base, it is an edit of them, sent on the cloud's
// answer, and the folder it lies in is no drag (a status edited in the front
// matter leaves the file in the old status's folder until the download moves
// it). Any other file is an edit of the version it names.
TEST(UploadPlanTest, AnEditOfTheBytesSentGoesOutOnTheCloudsAnswerToThem) {
    UploadState state = ::tessaline::core::state();
    // TSK-13's status was edited to "done" in its file in open/ and sent on
    // v2; the cloud made it v3, and the file could not take that version.
    ContentItem row = storedTask(13, "done");
    // The row stays on v2 although the cloud answered v3, so in the first case the v3 that is sent
    // can come just from the record of the upload.
    row.version = 2;
    state.storedItems = {row};
    const std::string sentFrom = kOpen + "TSK-13.md";
    const std::string done = kRoot + "/units/core/content/tasks/done/TSK-13.md";
    // The record holds the hash sent, the path it was read from, the version it was based on (2)
    // and the version the cloud answered (3). Path and base must both match for a file to count as
    // an edit of those bytes.
    state.sent = {{row.id, {row.id, "h-sent", sentFrom, 2, 3}}};
    // The four cases vary one thing at a time. Path and base both match, so v2 goes out as v3 and
    // the open/ folder is no drag. A file naming v3 is not on base 2, so its folder counts again
    // and done becomes open. The same base at another path stays on v2, and base 1 at the recorded
    // path stays on v1.
    check(state,
          {
              {"saved again where it was sent from",
               parsed(sentFrom, taskText(row, "done", 2, "Second edit"), "h-second"),
               {"log: uploadChanges: TSK-13 names v2 and is an edit of what this program sent, "
                "which the cloud made v3 — sending it on v3",
                "send TSK-13 v3 status done hash h-second from " + sentFrom}},
              {"naming the cloud's answer, dragged back",
               parsed(sentFrom, taskText(row, "done", 3, "Body"), "h-back"),
               {"log: uploadChanges: TSK-13 moved to status folder open — uploading it as its "
                "status",
                "send TSK-13 v3 status open (dragged from done) hash h-back from " + sentFrom}},
              {"another file on the same base",
               parsed(done, taskText(row, "done", 2, "Other edit"), "h-other"),
               {"send TSK-13 v2 status done hash h-other from " + done}},
              {"an older base where it was sent from",
               parsed(sentFrom, taskText(row, "open", 1, "Old edit"), "h-old"),
               {"send TSK-13 v1 status open hash h-old from " + sentFrom}},
          });
}

TEST(UploadPlanTest, NewFilesAreQueuedInTheSpaceTheirFolderNames) {
    UploadState state = ::tessaline::core::state();
    const std::string file = kOpen + "draft.md";
    // Names neither id, status nor priority. The space must therefore come from the path, and the
    // create is expected with status open and priority medium.
    const std::string text = "---\ntype: task\ntitle: Draft\n---\n\nBody\n";
    const std::string marked = "---\ntype: task\ntitle: Draft\n_sync_error: \"no\"\n---\n";
    const std::string unknown = kRoot + "/units/sales/content/tasks/open/draft.md";
    const std::string outside = "/elsewhere/units/core/content/tasks/open/draft.md";
    // A file that cannot become an item as it stands is cleared: one marked with _sync_error, one
    // whose folder names no listed space or lies outside the root, one with no title. Unreadable
    // bytes are different, as a later run may succeed: that case expects a log line and no Clear,
    // which leaves the entry dirty.
    check(state,
          {
              {"queued",
               parsed(file, text, "h-new"),
               {"log: uploadChanges: queued new file for creation: Draft (task) in unit/" +
                    uuid(100).upper(),
                "create Draft in unit/" + uuid(100).upper() + " open/medium hash h-new from " +
                    file}},
              {"marked as refused",
               parsed(file, marked, "h-new"),
               {"log: uploadChanges: skipping " + file + " — has _sync_error (waiting for fix)",
                "clear " + file}},
              {"no such space",
               parsed(unknown, text, "h-new"),
               {"log: resolveSpaceFromPath: no space match for unit/sales",
                "log: uploadChanges: cannot resolve space for new file " + unknown +
                    " — clearing dirty flag",
                "clear " + unknown}},
              {"outside the root",
               parsed(outside, text, "h-new"),
               {"log: uploadChanges: cannot resolve space for new file " + outside +
                    " — clearing dirty flag",
                "clear " + outside}},
              {"bytes unreadable",
               parsed(file, text, std::nullopt),
               {"log: uploadChanges: cannot read " + file + ": gone — keeping dirty for retry"}},
              {"no title", parsed(file, "---\ntype: task\n---\n", "h-new"), {"clear " + file}},
          });

    // Without the ability to create, a valid new file has to wait, so it gets a log line and no
    // Clear. A marked file is still cleared, this time with no log line.
    state.canCreate = false;
    check(state, {
                     {"cannot create",
                      parsed(file, text, "h-new"),
                      {"log: uploadChanges: createContent not available, keeping dirty flag "
                       "for " +
                       file}},
                     {"cannot create, marked", parsed(file, marked, "h-new"), {"clear " + file}},
                 });

    // The key follows the place and the bytes.
    const auto keyOf = [&](const std::string& path, const std::string& hash) {
        // The Create comes after its log line, hence the last action. If the plan ended in
        // anything else, std::get would throw and the test would fail there. The state is captured
        // by reference, so changes made to it after this point are seen.
        std::vector<UploadAction> actions = planUpload(state, {parsed(path, text, hash)});
        return std::get<upload::Create>(actions.back()).item.idempotencyKey;
    };
    // Has to be set back before the first use of keyOf, since with creation off the last action is
    // a log line and not a Create.
    state.canCreate = true;
    // Two separate plans must give the same key, which rules out one drawn at random per run. The
    // next two checks change the hash and then the path, and each change alone must give another
    // key.
    EXPECT_EQ(keyOf(file, "h-1"), keyOf(file, "h-1"));
    EXPECT_NE(keyOf(file, "h-1"), keyOf(file, "h-2"));
    EXPECT_NE(keyOf(file, "h-1"), keyOf(kOpen + "other.md", "h-1"));
}

// Gives the snapshot a file identity. Device 1 is the device of the creation records in the next
// test, so there a match or mismatch is decided by the inode.
UploadSnapshot withInode(UploadSnapshot snapshot, ino_t inode) {
    snapshot.signature = {.present = true, .device = 1, .inode = inode};
    return snapshot;
}

// A file without an item's identity is a creation's found again only as the
// same file (its path or its inode) of the type and title sent, or at the
// created item's place: then it is the created item's edit, sent from where
// it is and taken off that path. Anything else is a new item. A creation
// still unanswered is sent again under its key.
TEST(UploadPlanTest, AFileFoundAgainOfACreationIsThatCreationsAndNothingElseIs) {
    UploadState state = ::tessaline::core::state();
    // An answered creation: it has an item id, which is that of the stored TSK-11, and the version
    // the cloud gave it. Its path and inode 42 are the two ways to know its file again.
    const CreationRecord made{.key = uuid(70),
                              .orgId = uuid(1),
                              .path = kOpen + "draft.md",
                              .device = 1,
                              .inode = 42,
                              .hash = "h-sent",
                              .typeKey = "task",
                              .title = "Draft",
                              .itemId = uuid(11),
                              .contentId = "TSK-11",
                              .version = 3};
    // Has no item id, content id or version, which is what marks the creation as still unanswered.
    const CreationRecord inFlight{.key = uuid(71),
                                  .orgId = uuid(1),
                                  .path = kOpen + "other.md",
                                  .device = 1,
                                  .inode = 43,
                                  .hash = "h-first",
                                  .typeKey = "task",
                                  .title = "Other"};
    state.creations = {made, inFlight};
    const std::string draft = "---\ntype: task\ntitle: Draft\n---\n\nLater\n";
    // Where the created item's own file belongs, taken from the naming code so that the test
    // follows any change to it.
    const std::string place =
        WorkspaceFileNaming::fileURL(storedTask(11), coreUnit(), kRoot).string();
    // A path neither record holds, so a file found here can be matched by its inode alone.
    const std::string moved = kOpen + "moved.md";
    const std::string queued =
        "log: uploadChanges: queued new file for creation: Draft (task) in unit/" +
        uuid(100).upper();
    auto sent = [](const std::string& path, const std::string& how) {
        return std::vector<std::string>{
            "log: uploadChanges: " + path + " was created as TSK-11 — sending it as its edit",
            "send TSK-11 v3 status open" + how + " hash h-later from " + path};
    };
    // Inode 99 at the recorded path and inode 42 at another path both lead to TSK-11. At the
    // item's own place inode 7 and a new title do no harm, and the send has no outside mark as the
    // file may stay there. A changed title or type, or the id of TSK-12, makes a new item even
    // where path and inode both match. The file with inode 43 is created with hash h-first and not
    // its own h-later, as the earlier request may already have made the item from those bytes.
    check(
        state,
        {
            {"saved at its path", withInode(parsed(made.path, draft, "h-later"), 99),
             sent(made.path, " (outside its space)")},
            {"moved", withInode(parsed(moved, draft, "h-later"), 42),
             sent(moved, " (outside its space)")},
            {"at the item's place, of any title",
             withInode(parsed(place, "---\ntype: task\ntitle: Renamed\n---\n", "h-later"), 7),
             {"log: uploadChanges: " + place + " was created as TSK-11 — sending it as its edit",
              "send TSK-11 v3 status open hash h-later from " + place}},
            {"the bytes sent",
             withInode(parsed(made.path, draft, "h-sent"), 42),
             {"log: uploadChanges: " + made.path +
                  " holds what was created as TSK-11 — taken off that path",
              "set aside TSK-11 hash h-sent (the bytes sent) from " + made.path}},
            {"another title at its path",
             withInode(parsed(made.path, "---\ntype: task\ntitle: Plan\n---\n", "h-later"), 42),
             {"log: uploadChanges: queued new file for creation: Plan (task) in unit/" +
                  uuid(100).upper(),
              "create Plan in unit/" + uuid(100).upper() + " open/medium hash h-later from " +
                  made.path}},
            {"another type at its path",
             withInode(parsed(made.path, "---\ntype: note\ntitle: Draft\n---\n", "h-later"), 42),
             {"log: uploadChanges: queued new file for creation: Draft (note) in unit/" +
                  uuid(100).upper(),
              "create Draft in unit/" + uuid(100).upper() + " open/medium hash h-later from " +
                  made.path}},
            {"naming another item's id",
             withInode(parsed(made.path,
                              "---\nid: " + uuid(12).lower() + "\ntype: task\ntitle: Draft\n---\n",
                              "h-later"),
                       42),
             {queued, "create Draft in unit/" + uuid(100).upper() +
                          " open/medium hash h-later from " + made.path}},
            {"in flight, moved and changed",
             withInode(parsed(moved, "---\ntype: task\ntitle: Other\n---\n", "h-later"), 43),
             {"log: uploadChanges: queued new file for creation: Other (task) in unit/" +
                  uuid(100).upper(),
              "create Other in unit/" + uuid(100).upper() + " open/medium hash h-first from " +
                  moved}},
        });

    const auto createOf = [&](const UploadSnapshot& snapshot) {
        return std::get<upload::Create>(planUpload(state, {snapshot}).back());
    };
    // Moved and changed, but with inode 43 and the type and title first sent. It must reuse key
    // 71, as a new key could make a second item if the first request did reach the cloud.
    const upload::Create resent =
        createOf(withInode(parsed(moved, "---\ntype: task\ntitle: Other\n---\n", "h-later"), 43));
    EXPECT_EQ(resent.item.idempotencyKey, uuid(71));
    EXPECT_TRUE(resent.sentBefore);
    // Known by its path this time, as inode 8 is not the recorded 43. The path and hash are those
    // first sent, so the key is reused but sentBefore stays false: the cloud's item would match
    // this file.
    const upload::Create again = createOf(
        withInode(parsed(inFlight.path, "---\ntype: task\ntitle: Other\n---\n", "h-first"), 8));
    EXPECT_EQ(again.item.idempotencyKey, uuid(71));
    EXPECT_FALSE(again.sentBefore);
    // The inode matches but the title is Draft and not Other, so this is a new item. Under key 71
    // it would be taken for the creation in flight.
    EXPECT_NE(createOf(withInode(parsed(moved, draft, "h-later"), 43)).item.idempotencyKey,
              uuid(71));
}

// Whatever its front matter says, a file among an item's attachments is
// neither created nor sent as an edit: the mark is dropped.
TEST(UploadPlanTest, AFileInAnAttachmentsFolderIsNoItem) {
    const std::string folder = kRoot + "/units/core/content/tasks/attachments/TSK-11/";
    const std::string copy = folder + "TSK-11.md";
    const std::string notes = folder + "notes.md";
    // By front matter alone the first file would be created and the second sent as an edit of
    // TSK-11. The folder has to be checked before either, and both entries are cleared without a
    // log line.
    check(state(), {
                       {"new",
                        parsed(notes, "---\ntype: task\ntitle: Notes\n---\n", "h-new"),
                        {"clear " + notes}},
                       {"a copy of its item",
                        parsed(copy, taskText(storedTask(11), "open", 3, "Copied"), "h-copy"),
                        {"clear " + copy}},
                   });
}

TEST(UploadPlanTest, FilesThatCannotBeReadWaitAndAFileWithoutFrontMatterIsRemembered) {
    auto found = [](UploadSnapshot::Kind kind) {
        UploadSnapshot snapshot{.entry = {.path = kOpen + "x.md", .changeType = "modified"}};
        snapshot.kind = kind;
        // Set for each kind, though just the "unreadable" line is expected to show it. A reason
        // that leaked into another kind's log line would fail that case.
        snapshot.error = "not UTF-8";
        return snapshot;
    };
    const std::string file = kOpen + "x.md";
    // Just the file that is gone gets cleared. The others stay dirty, and the one without front
    // matter also has its signature remembered, so that a later run can find it as refusedBefore,
    // which yields no action and no repeated log line.
    check(
        state(),
        {
            {"missing",
             found(UploadSnapshot::Kind::missing),
             {"clear " + file, "log: uploadChanges: clearing dirty flag for missing file " + file}},
            {"no front matter",
             found(UploadSnapshot::Kind::noFrontMatter),
             {"log: uploadChanges: file exists but unreadable " + file +
                  " — keeping dirty for retry",
              "remember " + file}},
            {"refused before", found(UploadSnapshot::Kind::refusedBefore), {}},
            {"unreadable",
             found(UploadSnapshot::Kind::unreadable),
             {"log: uploadChanges: cannot read " + file + ": not UTF-8 — keeping dirty for retry"}},
        });
}

// The decisions, and their log lines, come out entry by entry in the order
// the store gave the entries.
TEST(UploadPlanTest, ActionsFollowTheEntriesInOrder) {
    const ContentItem stored = storedTask(11);
    UploadSnapshot gone{.entry = {.path = kOpen + "gone.md", .changeType = "deleted"}};
    // The first and last entries share a path but not a hash, and a deletion stands between them.
    // Entries are not merged by path: the first is sent, the last is skipped and cleared, each in
    // its own place.
    std::vector<UploadSnapshot> snapshots = {
        parsed(kOpen + "TSK-11.md", taskText(stored, "open", 3, "Edited"), "h-edit"),
        gone,
        parsed(kOpen + "TSK-11.md", taskText(stored, "open", 3, "Edited"), "h-stored"),
    };
    EXPECT_THAT(describe(planUpload(state(), snapshots)),
                ElementsAreArray(std::vector<std::string>{
                    "send TSK-11 v3 status open hash h-edit from " + kOpen + "TSK-11.md",
                    "log: uploadChanges: clearing orphan dirty flag for " + kOpen +
                        "gone.md — file gone, no DB record (was never synced)",
                    "clear " + kOpen + "gone.md",
                    "log: uploadChanges: skipping TSK-11 — hash unchanged (h-stored)",
                    "clear " + kOpen + "TSK-11.md",
                }));
}

// A space renamed in the cloud left its folder; an editor saved an item back
// into it. That file is sent, unless a file of the item in its space's folder
// is sent in the same run: of an item's files, one goes, the others are kept
// aside, so no edit overwrites another in the cloud.
TEST(UploadPlanTest, OfAnItemsFilesOutsideItsSpaceFolderOneIsSentWhenNoneInItIs) {
    const ContentItem stored = storedTask(11);
    const std::string inside = kOpen + "TSK-11.md";
    const std::string left = kRoot + "/units/research/content/tasks/open/TSK-11.md";
    const std::string other = kRoot + "/units/old/TSK-11.md";
    const std::string outsideRoot = "/elsewhere/units/research/content/tasks/open/TSK-11.md";
    const std::string edit = taskText(stored, "open", 3, "Edited");
    // Holds several snapshots where Case holds one, because which of an item's files is sent
    // depends on the others in the same run.
    struct Run {
        const char* name;
        std::vector<UploadSnapshot> snapshots;
        std::vector<std::string> expected;
    };
    // A file in the space's folder wins even when it comes later in the list, so the run must be
    // looked at as a whole before the earlier one is decided. It wins just if it is itself sent:
    // unchanged, it leaves the outside file to go. Between two outside files the first is sent.
    // Two unknown hashes do not count as equal bytes, and a file outside the root gets no outside
    // mark.
    const std::vector<Run> runs = {
        {"alone",
         {parsed(left, edit, "h-left")},
         {"send TSK-11 v3 status open (outside its space) hash h-left from " + left}},
        {"beside an edit in its space's folder",
         {parsed(left, edit, "h-left"), parsed(inside, edit, "h-in")},
         {"set aside TSK-11 hash h-left from " + left,
          "send TSK-11 v3 status open hash h-in from " + inside}},
        {"beside an unchanged file in its space's folder",
         {parsed(inside, edit, "h-stored"), parsed(left, edit, "h-left")},
         {"log: uploadChanges: skipping TSK-11 — hash unchanged (h-stored)", "clear " + inside,
          "send TSK-11 v3 status open (outside its space) hash h-left from " + left}},
        {"two outside",
         {parsed(left, edit, "h-left"), parsed(other, edit, "h-other")},
         {"send TSK-11 v3 status open (outside its space) hash h-left from " + left,
          "set aside TSK-11 hash h-other from " + other}},
        {"the bytes sent from its space's folder",
         {parsed(left, edit, "h-in"), parsed(inside, edit, "h-in")},
         {"set aside TSK-11 hash h-in (the bytes sent) from " + left,
          "send TSK-11 v3 status open hash h-in from " + inside}},
        {"no hash",
         {parsed(inside, edit, std::nullopt), parsed(left, edit, std::nullopt)},
         {"send TSK-11 v3 status open hash - from " + inside,
          "set aside TSK-11 hash - from " + left}},
        {"unchanged",
         {parsed(left, edit, "h-stored")},
         {"log: uploadChanges: skipping TSK-11 — hash unchanged (h-stored)", "clear " + left}},
        {"outside the root",
         {parsed(outsideRoot, edit, "h-x")},
         {"send TSK-11 v3 status open hash h-x from " + outsideRoot}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        EXPECT_THAT(describe(planUpload(state(), run.snapshots)), ElementsAreArray(run.expected));
    }
}

// A space whose type changed in the cloud: its items' files and rows name the
// old type until their next version comes down, and an upload naming it
// would be refused at every run. The list of spaces has the type now.
TEST(UploadPlanTest, AnEditNamesTheTypeItsSpaceIsListedUnder) {
    UploadState retyped = state();
    // Changes the listed type alone. The stored items still say unit, as their rows do until a new
    // version comes down.
    retyped.spaces[0].spaceType = "project";
    const ContentItem stored = storedTask(11);
    const std::string file = kRoot + "/projects/core/content/tasks/open/TSK-11.md";
    const std::string edit = taskText(stored, "open", 3, "Edited");
    // Checks the premise: if the text did not name the old type, the expectations below would hold
    // without any correction having been made. Hence an assertion that ends the test.
    ASSERT_THAT(edit, ::testing::HasSubstr("space_type: unit\n"));
    const std::vector<UploadAction> actions = planUpload(retyped, {parsed(file, edit, "h-edit")});
    EXPECT_THAT(describe(actions),
                ElementsAreArray(std::vector<std::string>{
                    "log: uploadChanges: TSK-11 names space type unit, its space's type is "
                    "project now — sending it as that",
                    "send TSK-11 v3 status open hash h-edit from " + file}));
    // The space type is not part of the described line, so the corrected value is read from the
    // item that is sent.
    EXPECT_EQ(std::get<upload::Send>(actions.back()).item.spaceType, "project");

    // A space the list does not hold: the file's word is all there is.
    UploadState unlisted = state();
    unlisted.spaces.clear();
    const std::vector<UploadAction> sent = planUpload(unlisted, {parsed(file, edit, "h-edit")});
    // One action means no log line about the type, as there is no listed type to differ from. It
    // ends the test on a mismatch, so back() is not called on an empty plan.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<upload::Send>(sent.back()).item.spaceType, "unit");
}

}  // namespace
}  // namespace tessaline::core
