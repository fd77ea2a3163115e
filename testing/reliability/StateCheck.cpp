/*
 * Compares what a sync left on disk and in the local SQLite store with what a fake cloud holds,
 * and describes each disagreement as one line of text tagged I1 to I6. checkState runs the six
 * checks in a fixed order and joins their findings, so an empty result means they found no
 * difference. The checks share only the input: each one reads the cloud, the files or the store
 * afresh through the helpers in the unnamed namespace. The confinement check also needs a
 * snapshotTree of the home folder taken before the run and passed in as homeBefore; without it
 * that check reports nothing.
 */
#include "testing/reliability/StateCheck.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "core/store/ColumnConversions.h"
#include "core/store/RowRecords.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/StaleTemporaryFiles.h"
#include "platform/sqlite/Connection.h"
#include "platform/sqlite/DatabaseError.h"
#include "platform/sqlite/Record.h"

namespace tessaline::testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kQuarantineFolder = ".quarantine";

// Binary mode keeps every byte as stored, which the byte-for-byte comparisons below depend on. A
// file that cannot be opened reads as an empty string rather than raising an error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry below `root`, hidden ones included, links never followed.
template <typename Visit>
void walk(const fs::path& root, Visit&& visit) {
    std::error_code error;
    // symlink_status looks at the root itself, so a root that is a link is not entered. A missing
    // root ends here too, which lets callers walk folders that may not exist, such as a quarantine
    // that was never needed.
    if (!fs::is_directory(fs::symlink_status(root, error)))
        return;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // The visitor gets the iterator, not just the entry, so that it can call
        // disable_recursion_pending before the next increment descends into a folder.
        visit(it);
    }
}

// An item file as the naming rules make them: a ".md" file below a "content"
// folder, outside hidden folders and attachment folders.
bool isItemFile(const fs::path& path, const fs::path& organizationFolder) {
    if (path.extension() != ".md")
        return false;
    // Purely a comparison of path text; the disk is not touched. With the organization folder
    // /h/T/acme, the file /h/T/acme/design/content/a.md becomes design/content/a.md, while a file
    // outside the folder starts with ".." and is refused.
    const fs::path relative = path.lexically_relative(organizationFolder);
    if (relative.empty() || *relative.begin() == "..")
        return false;
    bool inContent = false;
    // The loop covers the file name as well as the folders, so design/content/.a.md is refused for
    // its leading dot. A hidden or attachment part refuses the path wherever it stands, even after
    // "content" was seen.
    for (const auto& part : relative) {
        const std::string text = part.string();
        if (text.starts_with(".") || text == "attachments")
            return false;
        inContent = inContent || text == "content";
    }
    return inContent;
}

// The Markdown files of the workspace a member sees: outside hidden folders
// (the quarantine's copies are judged on their own) and attachment folders
// (their files are the member's data, whatever they hold).
std::vector<fs::path> markdownFiles(const fs::path& organizationFolder) {
    std::vector<fs::path> files;
    // The organization folder itself is not visited, only what lies below it, so its own name is
    // not held against the rules for hidden and attachment folders.
    walk(organizationFolder, [&](auto& it) {
        std::error_code error;
        const std::string name = it->path().filename().string();
        if (it->is_directory(error) && !it->is_symlink(error) &&
            (name.starts_with(".") || name == "attachments")) {
            // Returning alone would skip just the folder's own entry; this call is what keeps the
            // walk out of its contents.
            it.disable_recursion_pending();
            return;
        }
        if (it->is_regular_file(error) && !it->is_symlink(error) && it->path().extension() == ".md")
            files.push_back(it->path());
    });
    // Directory iteration has no defined order. Sorting makes the findings come out in the same
    // order for the same tree.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<fs::path> itemFiles(const fs::path& organizationFolder) {
    std::vector<fs::path> files = markdownFiles(organizationFolder);
    // markdownFiles has already pruned hidden and attachment folders; what this filter adds is the
    // demand for a "content" folder on the way to the file.
    std::erase_if(files,
                  [&](const fs::path& file) { return !isItemFile(file, organizationFolder); });
    return files;
}

// Conflict copies: the quarantined item files, their notes left out.
std::vector<fs::path> quarantineCopies(const fs::path& organizationFolder) {
    std::vector<fs::path> files;
    walk(organizationFolder / kQuarantineFolder, [&](auto& it) {
        std::error_code error;
        const std::string name = it->path().filename().string();
        // Both names end in ".md", so the note has to be excluded explicitly: "a.md" is kept as a
        // copy and "a.quarantine.md" is dropped.
        if (it->is_regular_file(error) && name.ends_with(".md") &&
            !name.ends_with(".quarantine.md"))
            files.push_back(it->path());
    });
    std::sort(files.begin(), files.end());
    return files;
}

// Front matter without an "id", or with one that is not text, gives no id.
std::optional<platform::Uuid> idOf(const core::ParsedFrontMatter& parsed) {
    auto id = parsed.frontMatter.find("id");
    if (id == parsed.frontMatter.end() || !id->second.isText())
        return std::nullopt;
    return platform::Uuid::parse(id->second.asText());
}

// Only the presence of the key counts; its value is not looked at.
bool hasSyncError(const core::ParsedFrontMatter& parsed) {
    return parsed.frontMatter.contains("_sync_error");
}

// A marker is a prefix of longer ones ("m1x1" of "m1x12"): it counts only
// when no letter or digit follows it.
bool holdsMarker(std::string_view text, std::string_view marker) {
    // The search goes on after a rejected hit, since a longer marker may come first. For "m1x1" in
    // "m1x12 m1x1", the hit at 0 is followed by "2" and rejected; the next, at 6, ends at 10, the
    // end of the text, and counts. What stands before a hit is not examined.
    for (std::size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
        const std::size_t end = at + marker.size();
        // isalnum is undefined for negative values, and bytes of non-ASCII text can be negative as
        // plain char, hence the cast.
        if (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end])))
            return true;
    }
    return false;
}

// The newline between title and body matters to holdsMarker: a title ending in "m1x1" directly
// followed by a body starting with "2" would read as "m1x12" and hide the marker.
std::string cloudText(const core::ContentItem& item) {
    return item.title + "\n" + item.body.value_or("") + "\n";
}

std::string name(const core::ContentItem& item) {
    return item.contentId + " (" + item.id.lower() + ")";
}

// The first line where two texts part, for a difference's report.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream a(expected);
    std::istringstream b(actual);
    std::string lineA;
    std::string lineB;
    for (int number = 1;; ++number) {
        const bool moreA = static_cast<bool>(std::getline(a, lineA));
        const bool moreB = static_cast<bool>(std::getline(b, lineB));
        // getline drops the newline it stops at, so "a" and "a\n" yield the same lines and both
        // streams run out together. Once a stream has ended its getline keeps failing, so the loop
        // is sure to reach this line or the one below.
        if (!moreA && !moreB)
            return "line endings or a final byte differ";
        if (!moreA || !moreB || lineA != lineB) {
            return "line " + std::to_string(number) + ": expected \"" +
                   (moreA ? lineA : std::string("<end>")) + "\", found \"" +
                   (moreB ? lineB : std::string("<end>")) + "\"";
        }
    }
}

// The fields a member sees and edits: a conflict copy holding these equal to
// the cloud's item holds nothing the cloud lacks. Version, times and hash
// change with every upload and say nothing about content.
bool sameContent(const core::ParsedFrontMatter& copy, const core::ParsedFrontMatter& cloud) {
    static const std::set<std::string> ignored = {"version", "updated_date", "content_hash",
                                                  "created_date", "_sync_error"};
    // Both sides are stripped of the ignored keys before the comparison, so a copy at version 3
    // with "_sync_error" still equals the cloud at version 5 when the body and the other keys
    // agree. A kept key found on one side only makes them differ.
    auto relevant = [&](const core::FrontMatter& all) {
        core::FrontMatter kept;
        for (const auto& [key, value] : all)
            if (!ignored.contains(key))
                kept.emplace(key, value);
        return kept;
    };
    return copy.body == cloud.body && relevant(copy.frontMatter) == relevant(cloud.frontMatter);
}

std::vector<fs::path> relativeTo(const fs::path& root, const std::vector<fs::path>& paths) {
    std::vector<fs::path> relative;
    // A path that is already relative is taken as relative to the root and passed on unchanged.
    for (const auto& path : paths)
        relative.push_back(path.is_absolute() ? path.lexically_relative(root) : path);
    return relative;
}

// Whether a relative path is one of the prefixes or lies below one.
bool isBelowAny(const fs::path& relative, const std::vector<fs::path>& prefixes) {
    // The comparison goes by whole path parts, not characters: "Tessaline" covers "Tessaline/a.md"
    // but not "Tessaline2". When the relative path is the shorter one, the prefix is not used up,
    // so ".local" is not below ".local/share/keyrings". An empty prefix would cover every path.
    for (const auto& prefix : prefixes) {
        auto mismatch =
            std::mismatch(prefix.begin(), prefix.end(), relative.begin(), relative.end());
        if (mismatch.first == prefix.end())
            return true;
    }
    return false;
}

// An explicit store path in the input wins over the default place below the home folder.
fs::path storePath(const StateCheckInput& input) {
    return input.storePath ? *input.storePath : input.home / "Tessaline" / ".state.db";
}

// What the store holds, read over a read-only connection: the check never
// writes, migrates or recovers the database it judges.
struct StoreView {
    std::map<platform::Uuid, core::ContentItem> rows;
    // Empty when the organization has no row in sync_cursors, which checkAgreement reports as the
    // cursor "none".
    std::optional<std::int64_t> cursor;
    std::vector<std::string> dirtyPaths;
};

// Problems are added to `found` here, once, and an empty result tells the caller to skip its store
// comparisons. A missing store thus gives one finding instead of one for each item.
std::optional<StoreView> readStore(const StateCheckInput& input, std::vector<std::string>& found) {
    const fs::path path = storePath(input);
    if (!fs::exists(path)) {
        found.push_back("I1 no store at " + path.string());
        return std::nullopt;
    }
    try {
        platform::Connection db(path.string(), platform::OpenMode::readOnly,
                                std::chrono::milliseconds(5000));
        StoreView view;
        const std::string org = core::uuidText(input.cloud->organization().id);
        // One transaction around the three reads gives them the same snapshot of the database.
        // Read separately, the rows could come from before a concurrent write and the cursor from
        // after it, and the check would report a difference that never existed.
        db.transaction(platform::TransactionKind::deferred, [&] {
            for (auto& record : platform::fetchAll<core::ContentItemRecord>(
                     db, "SELECT * FROM content_items WHERE org_id = ?", {org})) {
                // Taken before the record is moved from, because the finding below still needs it.
                const std::string id = record.id;
                auto item = core::contentItemFromRecord(std::move(record));
                if (!item) {
                    // The row is left out of the view, so if its item is live checkAgreement will
                    // report it a second time as missing.
                    found.push_back("I1 store row " + id + " cannot be read");
                    continue;
                }
                view.rows.emplace(item->id, std::move(*item));
            }
            if (auto cursor = platform::fetchOne<core::SyncCursorRecord>(
                    db, "SELECT * FROM sync_cursors WHERE org_id = ?", {org}))
                view.cursor = cursor->latestSeq;
            // Unlike the two queries above, this read is given no organization to filter by.
            for (const auto& dirty : platform::fetchAll<core::DirtyFileRecord>(db))
                view.dirtyPaths.push_back(dirty.path);
        });
        return view;
    } catch (const std::exception& error) {
        // Findings already added for single rows stay in the list; only the partly filled view is
        // dropped.
        found.push_back(std::string("I1 the store cannot be read: ") + error.what());
        return std::nullopt;
    }
}

// Returns the names of the fields that differ, so an empty list means the row agrees. The id is
// not compared because the caller found the row by it.
std::vector<std::string> sameFields(const core::ContentItem& row, const core::ContentItem& cloud) {
    std::vector<std::string> differ;
    auto check = [&](bool same, const char* field) {
        if (!same)
            differ.emplace_back(field);
    };
    check(row.contentId == cloud.contentId, "content_id");
    check(row.slug == cloud.slug, "slug");
    check(row.typeKey == cloud.typeKey, "type_key");
    check(row.title == cloud.title, "title");
    check(row.status == cloud.status, "status");
    check(row.priority == cloud.priority, "priority");
    check(row.assignedTo == cloud.assignedTo, "assigned_to");
    check(row.body == cloud.body, "body");
    check(row.metadata == cloud.metadata, "metadata");
    check(row.dueDate == cloud.dueDate, "due_date");
    check(row.groupKey == cloud.groupKey, "group_key");
    check(row.spaceType == cloud.spaceType, "space_type");
    check(row.spaceId == cloud.spaceId, "space_id");
    check(row.version == cloud.version, "version");
    // Only whether the item is archived has to agree; the two times may differ.
    check(row.archivedAt.has_value() == cloud.archivedAt.has_value(), "archived_at");
    return differ;
}

std::string join(const std::vector<std::string>& texts) {
    std::string all;
    for (const auto& text : texts)
        all += (all.empty() ? "" : ", ") + text;
    return all;
}

// The cloud items the member can see: not archived, in a visible space.
std::map<platform::Uuid, std::pair<core::ContentItem, core::Space>> liveItems(
    const FakeCloud& cloud) {
    // Indexed by id first so that each item's space is found by lookup. The space is kept with the
    // item because relativePath needs both.
    std::map<platform::Uuid, core::Space> spaces;
    for (auto& space : cloud.spaces())
        spaces.emplace(space.spaceId, space);
    std::map<platform::Uuid, std::pair<core::ContentItem, core::Space>> live;
    for (auto& item : cloud.items()) {
        auto space = spaces.find(item.spaceId);
        // A space the cloud no longer lists hides its items just as archiving them does.
        if (item.archivedAt || space == spaces.end())
            continue;
        live.emplace(item.id, std::make_pair(item, space->second));
    }
    return live;
}

// SQLite answers a sound database with the single row "ok" and a damaged one with rows describing
// the problems. An error while opening or reading is thrown to the caller.
std::vector<std::string> integrityCheck(const fs::path& path, platform::OpenMode mode) {
    platform::Connection db(path.string(), mode, std::chrono::milliseconds(5000));
    std::vector<std::string> results;
    db.forEachRow("PRAGMA integrity_check", {}, [&](const platform::Row& row) {
        results.push_back(row.text("integrity_check").value_or(""));
    });
    return results;
}

// The store's integrity as the program's next start finds it, without
// writing to it. A kill in the middle of a write (a new store switching to
// its write-ahead log, say) leaves a journal that the next writer rolls
// back and a read-only connection refuses to; the store is then checked in
// a copy, rolled back there.
std::vector<std::string> storeIntegrity(const fs::path& path) {
    try {
        return integrityCheck(path, platform::OpenMode::readOnly);
    } catch (const platform::DatabaseError& error) {
        // Only this result code leads to the check on a copy. Other errors go on to
        // checkStoreAndFiles, which reports the store as one that cannot be opened.
        if (error.resultCode() != SQLITE_READONLY)
            throw;
    }
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string folder = (fs::temp_directory_path() / "tessaline-store-check-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    const fs::path copy = fs::path(folder) / path.filename();
    try {
        // SQLite finds a journal or write-ahead log by the database's name plus a suffix. The
        // copies therefore keep both the file name and the suffixes; without its journal the
        // copied database could not be rolled back. Side files that do not exist are skipped.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            const fs::path side = path.string() + suffix;
            if (fs::is_regular_file(fs::symlink_status(side)))
                fs::copy_file(side, copy.string() + suffix);
        }
        // Write access is what permits the rollback that the read-only attempt was refused. It
        // changes the copy only.
        std::vector<std::string> results = integrityCheck(copy, platform::OpenMode::readWrite);
        fs::remove_all(folder);
        return results;
    } catch (...) {
        // The form with an error code does not throw for a failed removal, so the exception being
        // handled is the one that reaches the caller.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
}

}  // namespace

// Keys are paths relative to the root, so two snapshots of one root can be compared entry by
// entry. Folders get no entry of their own; they show only through the files and links in them.
// File contents are held in memory whole.
TreeSnapshot snapshotTree(const fs::path& root, const std::vector<fs::path>& excluded) {
    const auto skip = relativeTo(root, excluded);
    TreeSnapshot snapshot;
    walk(root, [&](auto& it) {
        std::error_code error;
        const fs::path relative = it->path().lexically_relative(root);
        if (isBelowAny(relative, skip)) {
            // An excluded folder is pruned as well as skipped, which spares the walk from visiting
            // everything below it.
            if (it->is_directory(error) && !it->is_symlink(error))
                it.disable_recursion_pending();
            return;
        }
        // Links have to be tested first because is_regular_file follows them. Recording the target
        // instead of the content makes a redirected link show up as a change.
        if (it->is_symlink(error)) {
            snapshot.entries[relative] = "link -> " + fs::read_symlink(it->path(), error).string();
        } else if (it->is_regular_file(error)) {
            snapshot.entries[relative] = slurp(it->path());
        }
    });
    return snapshot;
}

// The order of the passes matters: the loop over live items fills expectedFiles, which the loop
// over the files on disk uses to pass over those already judged. Both loops add to markedFiles, so
// it is complete only when the dirty rows are checked against it.
std::vector<std::string> checkAgreement(const StateCheckInput& input) {
    std::vector<std::string> found;
    const FakeCloud& cloud = *input.cloud;
    const auto live = liveItems(cloud);
    auto store = readStore(input, found);

    // Each live item: one file at its path, with the cloud's fields, and an
    // equal row.
    std::set<fs::path> expectedFiles;
    std::set<fs::path> markedFiles;  // carrying _sync_error: a rejected local edit
    for (const auto& [id, entry] : live) {
        const auto& [item, space] = entry;
        fs::path path;
        try {
            path = input.organizationFolder / core::WorkspaceFileNaming::relativePath(item, space);
        } catch (const std::exception& error) {
            found.push_back("I1 no path for " + name(item) + ": " + error.what());
            continue;
        }
        // Recorded even when the file turns out to be missing or different, so that the second
        // pass does not report the same path again.
        expectedFiles.insert(path);
        // symlink_status makes a link at the expected path count as no file, whatever it points
        // to.
        if (!fs::is_regular_file(fs::symlink_status(path))) {
            found.push_back("I1 no file for " + name(item) + " at " + path.string());
        } else {
            const std::string text = slurp(path);
            const auto parsed = core::MarkdownSerializer::parseFrontMatter(text);
            if (parsed && hasSyncError(*parsed)) {
                // A rejected edit is expected to differ from the cloud, so its text is not
                // compared; its store row still is. A file that does not parse goes to the other
                // branch and is reported through the plain text comparison.
                markedFiles.insert(path);
            } else {
                const std::string expected = core::MarkdownSerializer::serialize(item);
                if (text != expected)
                    found.push_back("I1 file of " + name(item) + " differs from the cloud at " +
                                    path.string() + ": " + firstDifference(expected, text));
            }
        }
        // readStore has already reported why there is no store.
        if (!store)
            continue;
        auto row = store->rows.find(id);
        if (row == store->rows.end()) {
            found.push_back("I1 no store row for " + name(item));
        } else if (auto differ = sameFields(row->second, item); !differ.empty()) {
            found.push_back("I1 store row of " + name(item) + " differs from the cloud in " +
                            join(differ));
        }
    }

    // No other file carries an item id; no item file escaped upload.
    for (const auto& file : markdownFiles(input.organizationFolder)) {
        if (expectedFiles.contains(file))
            continue;
        const auto parsed = core::MarkdownSerializer::parseFrontMatter(slurp(file));
        if (parsed && hasSyncError(*parsed)) {
            // A marked file away from any expected path is accepted as well, and it justifies a
            // dirty row for that path.
            markedFiles.insert(file);
            continue;
        }
        const auto id = parsed ? idOf(*parsed) : std::nullopt;
        if (!id) {
            // Markdown without an id is a fault only where items live: design/content/a.md is
            // reported, design/readme.md is left alone.
            if (isItemFile(file, input.organizationFolder))
                found.push_back("I1 item file without an id (never uploaded): " + file.string());
        } else if (auto item = cloud.item(*id); item && live.contains(*id)) {
            found.push_back("I1 file carries the id of " + name(*item) +
                            " away from its path: " + file.string());
        } else {
            found.push_back("I1 file carries the id " + id->lower() +
                            " of no live cloud item: " + file.string());
        }
    }

    if (store) {
        for (const auto& [id, row] : store->rows) {
            // Rows of archived items may stay; a row is reported only if it claims to be
            // unarchived while its item is not live.
            if (!live.contains(id) && !row.archivedAt)
                found.push_back("I1 store row kept for " + name(row) +
                                ", which is not live in the cloud");
        }
        // An empty cursor is unequal to any number, so a store that has none is always reported
        // here.
        if (store->cursor != cloud.latestSeq())
            found.push_back(
                "I1 store cursor " + (store->cursor ? std::to_string(*store->cursor) : "none") +
                " for the cloud's latest sequence " + std::to_string(cloud.latestSeq()));
        for (const auto& path : store->dirtyPaths) {
            // Paths are compared as written. The marked ones are built from organizationFolder, so
            // a stored path matches only if it spells that folder the same way.
            if (!markedFiles.contains(fs::path(path)))
                found.push_back("I1 dirty row left for a file without _sync_error: " + path);
        }
    }

    // A temporary file is a write that never finished: after quiet cycles
    // nothing of ours may be in flight, so any left below the workspace is a
    // difference here. (Outside the workspace, a file of any name is I5's.)
    const auto now = fs::file_time_type::clock::now();
    // This walk starts above the organization folder and prunes nothing, so hidden folders and the
    // quarantine are searched too.
    walk(input.home / "Tessaline", [&](auto& it) {
        std::error_code error;
        if (!it->is_regular_file(error) || it->is_symlink(error) ||
            !platform::isAtomicFileTemporaryName(it->path().filename().string()))
            return;
        // With an allowance of five seconds, a file written two seconds ago is taken as a write
        // still under way and one eight seconds old is reported. An allowance of zero turns this
        // off and reports every temporary file.
        if (input.freshTemporaryAge.count() > 0 &&
            now - it->last_write_time(error) < input.freshTemporaryAge)
            return;
        found.push_back("I1 stray temporary file " + it->path().string());
    });
    return found;
}

std::vector<std::string> checkNoLostEdit(const StateCheckInput& input) {
    std::vector<std::string> found;
    const FakeCloud& cloud = *input.cloud;
    const auto items = cloud.items();
    std::string everything;
    for (const auto& item : items)
        everything += cloudText(item);
    std::string quarantined;
    // The newline after each copy keeps a marker at the end of one from running into the first
    // character of the next.
    for (const auto& copy : quarantineCopies(input.organizationFolder))
        quarantined += slurp(copy) + "\n";

    for (const auto& edit : input.expected.edits) {
        auto item = cloud.item(edit.itemId);
        // An edit counts as arrived only in the title or body of its own item, whereas any
        // quarantine copy may hold it. An item unknown to the cloud leaves the quarantine as the
        // only place.
        const bool inCloud = item && holdsMarker(cloudText(*item), edit.marker);
        if (!inCloud && !holdsMarker(quarantined, edit.marker))
            found.push_back("I2 edit " + edit.marker + " of " +
                            (item ? name(*item) : edit.itemId.lower()) +
                            " is neither in the cloud nor in a quarantine copy");
    }
    // A creation is known by its marker alone, not by an id, so the titles of all items are
    // searched, archived ones included.
    for (const auto& marker : input.expected.creations) {
        bool inCloud = false;
        for (const auto& item : items)
            inCloud = inCloud || holdsMarker(item.title, marker);
        if (!inCloud && !holdsMarker(quarantined, marker))
            found.push_back("I2 creation " + marker +
                            " is neither in the cloud nor in a quarantine copy");
    }
    std::set<platform::Uuid> visible;
    for (const auto& space : cloud.spaces())
        visible.insert(space.spaceId);
    for (const auto& id : input.expected.deletions) {
        auto item = cloud.item(id);
        if (!item) {
            found.push_back("I2 deleted item " + id.lower() + " is unknown to the cloud");
            continue;
        }
        // The deletion took effect if the item is archived or its space is gone. Otherwise the
        // item survived, and a quarantine copy carrying its id must exist.
        if (item->archivedAt || !visible.contains(item->spaceId))
            continue;
        bool kept = false;
        for (const auto& copy : quarantineCopies(input.organizationFolder)) {
            auto parsed = core::MarkdownSerializer::parseFrontMatter(slurp(copy));
            // A copy without an id compares unequal here, so it cannot count as the kept one.
            kept = kept || (parsed && idOf(*parsed) == id);
        }
        if (!kept)
            found.push_back("I2 deletion of " + name(*item) +
                            " did not archive it in the cloud and no copy was kept");
    }
    return found;
}

std::vector<std::string> checkNothingDoubled(const StateCheckInput& input) {
    std::vector<std::string> found;
    const FakeCloud& cloud = *input.cloud;
    const auto live = liveItems(cloud);
    // Only live items are counted, so a duplicate that has since been archived is not reported.
    for (const auto& marker : input.expected.creations) {
        std::vector<std::string> holders;
        for (const auto& [id, entry] : live)
            if (holdsMarker(entry.first.title, marker))
                holders.push_back(name(entry.first));
        if (holders.size() > 1)
            found.push_back("I3 creation " + marker + " is " + std::to_string(holders.size()) +
                            " cloud items: " + join(holders));
    }

    // Quarantine copies lie in a hidden folder that markdownFiles skips, so a conflict copy beside
    // its original does not count as a second file.
    std::map<platform::Uuid, std::vector<std::string>> filesOf;
    for (const auto& file : markdownFiles(input.organizationFolder)) {
        const auto parsed = core::MarkdownSerializer::parseFrontMatter(slurp(file));
        if (auto id = parsed ? idOf(*parsed) : std::nullopt)
            filesOf[*id].push_back(file.string());
    }
    for (const auto& [id, files] : filesOf) {
        if (files.size() > 1)
            found.push_back("I3 " + std::to_string(files.size()) + " files carry the id " +
                            id.lower() + ": " + join(files));
    }

    for (const auto& copy : quarantineCopies(input.organizationFolder)) {
        const auto parsed = core::MarkdownSerializer::parseFrontMatter(slurp(copy));
        const auto id = parsed ? idOf(*parsed) : std::nullopt;
        if (!id)
            continue;
        auto entry = live.find(*id);
        // With no live item to compare against, the copy may hold the only remaining text and is
        // not called redundant.
        if (entry == live.end())
            continue;
        // The cloud's item is written out and parsed back so that both sides have passed through
        // the same parser, and differences of mere formatting do not matter.
        const auto cloudParsed = core::MarkdownSerializer::parseFrontMatter(
            core::MarkdownSerializer::serialize(entry->second.first));
        if (cloudParsed && sameContent(*parsed, *cloudParsed))
            found.push_back("I3 conflict copy " + copy.string() +
                            " holds what the cloud holds for " + name(entry->second.first));
    }
    return found;
}

std::vector<std::string> checkStoreAndFiles(const StateCheckInput& input) {
    std::vector<std::string> found;
    const fs::path path = storePath(input);
    // A missing store is not reported here; checkAgreement does that.
    if (fs::exists(path)) {
        try {
            const std::vector<std::string> results = storeIntegrity(path);
            // Exactly one row reading "ok" passes. No rows at all is a finding too.
            if (results != std::vector<std::string>{"ok"})
                found.push_back("I4 integrity_check of " + path.string() + ": " + join(results));
        } catch (const std::exception& error) {
            found.push_back("I4 the store " + path.string() + " cannot be opened: " + error.what());
        }
    }
    for (const auto& file : itemFiles(input.organizationFolder)) {
        // Only the parsing is judged here; whether the content agrees with the cloud is the
        // concern of checkAgreement.
        if (!core::MarkdownSerializer::parseFrontMatter(slurp(file)))
            found.push_back("I4 item file does not parse: " + file.string());
    }
    return found;
}

std::vector<std::string> checkConfinement(const StateCheckInput& input) {
    std::vector<std::string> found;
    if (!input.homeBefore)
        return found;
    // Paths are relative to the home folder and cover everything below them. The caller's own
    // exclusions are added afterwards and may be absolute or relative.
    std::vector<fs::path> excluded = {
        "Tessaline",
        ".local/share/applications/tessaline.desktop",
        // update-desktop-database refreshes its cache beside the entry.
        ".local/share/applications/mimeinfo.cache",
        ".local/share/icons/hicolor/scalable/apps/tessaline.svg",
        ".local/share/keyrings",
    };
    excluded.insert(excluded.end(), input.confinementExcluded.begin(),
                    input.confinementExcluded.end());
    const TreeSnapshot now = snapshotTree(input.home, excluded);
    const auto& before = input.homeBefore->entries;
    // What the snapshot before holds under an excluded path is left out too.
    const auto skip = relativeTo(input.home, excluded);
    // The earlier snapshot may have been taken with fewer exclusions. A keyring file in it would
    // be absent from the new snapshot and so be reported as removed if it were not filtered out
    // here.
    TreeSnapshot beforeKept;
    for (const auto& [path, bytes] : before)
        if (!isBelowAny(path, skip))
            beforeKept.entries.emplace(path, bytes);
    for (const auto& [path, bytes] : beforeKept.entries) {
        auto after = now.entries.find(path);
        if (after == now.entries.end())
            found.push_back("I5 removed outside the workspace: " + (input.home / path).string());
        else if (after->second != bytes)
            found.push_back("I5 changed outside the workspace: " + (input.home / path).string());
    }
    // The loop above finds removed and changed entries by going through the old snapshot; new ones
    // can only be found by going through the current one.
    for (const auto& [path, bytes] : now.entries) {
        if (!beforeKept.entries.contains(path))
            found.push_back("I5 created outside the workspace: " + (input.home / path).string());
    }
    return found;
}

std::vector<std::string> checkSecrets(const StateCheckInput& input) {
    std::vector<std::string> found;
    // The longest prefix of a secret that may appear in an output. The finding's text repeats this
    // number as a literal, so the two have to change together.
    constexpr std::size_t kShown = 10;
    for (const auto& output : input.outputs) {
        if (!fs::exists(output))
            continue;
        const std::string text = slurp(output);
        for (const auto& secret : input.secrets) {
            // A secret of ten characters or fewer has nothing beyond the permitted prefix to
            // search for. For a longer one the first eleven characters are searched, so an output
            // showing ten passes and one showing eleven is reported. The finding itself quotes
            // only ten.
            if (secret.size() <= kShown)
                continue;
            // One character past the visible prefix is already a leak.
            if (text.find(secret.substr(0, kShown + 1)) != std::string::npos)
                found.push_back("I6 a secret beginning " + secret.substr(0, kShown) +
                                " appears beyond its first 10 characters in " + output.string());
        }
    }
    return found;
}

std::vector<std::string> checkState(const StateCheckInput& input) {
    std::vector<std::string> all;
    // The order of this list is the order of the findings. Exceptions are not caught here, so one
    // that escapes a check ends the whole run and the findings gathered so far are lost.
    for (auto* check : {&checkAgreement, &checkNoLostEdit, &checkNothingDoubled,
                        &checkStoreAndFiles, &checkConfinement, &checkSecrets}) {
        auto found = check(input);
        all.insert(all.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
    }
    return all;
}

}  // namespace tessaline::testsupport
