/*
 * Keeps an organisation's synced content and the bookkeeping of its local files in one SQLite
 * database. Methods convert domain values to row records, run their SQL inside a read or write
 * call on dbPool_, and convert what comes back, often leaving out rows that do not convert.
 * Statements that belong together share one write call, so that they take effect together. The
 * constructors run the migrations first, which the other methods rely on. Content arrives by full
 * sync or by change lists, while dirty marks, file bases, sent uploads and creation records
 * describe local work and are cleared by their own calls.
 */
#include "core/store/SQLiteLocalStore.h"

#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/store/ColumnConversions.h"
#include "core/store/RowRecords.h"
#include "core/store/StoreMigrations.h"
#include "platform/sqlite/Record.h"

namespace tessaline::core {

using platform::Connection;
using platform::Instant;
using platform::StatementArguments;
using platform::Uuid;

namespace {

// Creates the missing parent folders first, since SQLite creates a database file but not the
// folders above it.
std::shared_ptr<platform::Database> openFile(const std::string& path) {
    auto folder = std::filesystem::path(path).parent_path();
    // A bare file name such as "store.db" has an empty parent path, and there is no folder to
    // create for it.
    if (!folder.empty())
        std::filesystem::create_directories(folder);
    // Readers wait up to 10 seconds for a lock, and the writer as long as the class constant says.
    return std::make_shared<platform::FileDatabase>(
        path,
        platform::FileDatabaseOptions{.writerBusyTimeout = SQLiteLocalStore::kWriterBusyTimeout,
                                      .readerBusyTimeout = std::chrono::milliseconds{10000},
                                      .maximumReaderCount = 5,
                                      .ownerOnly = true});
}

// "<prefix>?, ?, ?)" with one placeholder per value.
std::string inList(std::string prefix, std::size_t count) {
    // With a prefix ending in "IN (" and a count of 3 the result ends in "IN (?, ?, ?)". The
    // callers return early on an empty list, so a count of 0 does not reach this loop.
    for (std::size_t index = 0; index < count; ++index) {
        prefix += index == 0 ? "?" : ", ?";
    }
    return prefix + ")";
}

// Ids are bound in the text form in which they are stored. Another spelling of the same UUID would
// not match, as SQLite compares the text.
StatementArguments uuidArguments(const std::vector<Uuid>& ids) {
    StatementArguments arguments;
    arguments.reserve(ids.size());
    for (const auto& id : ids)
        arguments.emplace_back(uuidText(id));
    return arguments;
}

// The organisation a stored item row belongs to, when it names one.
std::optional<Uuid> storedOrganisation(Connection& db, const Uuid& itemId) {
    auto stored =
        db.fetchValue("SELECT org_id FROM content_items WHERE id = ?", {uuidText(itemId)});
    // A value that is not text, such as NULL, means that no organisation is known.
    const auto* text = std::get_if<std::string>(&stored.storage());
    if (text == nullptr)
        return std::nullopt;
    // Text that is not a UUID also gives an empty result, so callers treat it like a missing
    // organisation.
    return Uuid::parse(*text);
}

// Callers run this before they open their write call, so a failing conversion leaves the stored
// types untouched.
std::vector<ContentTypeRecord> contentTypeRecords(
    const std::vector<ContentTypeDefinition>& definitions) {
    std::vector<ContentTypeRecord> records;
    records.reserve(definitions.size());
    for (const auto& definition : definitions)
        records.push_back(recordFromContentType(definition));
    return records;
}

// Clears the whole table, because content types belong to no single organisation. It has to run
// inside the caller's write call, so that the empty state in between is not what remains if a save
// fails. An empty list leaves no types.
void replaceContentTypeRows(Connection& db, const std::vector<ContentTypeRecord>& records) {
    db.execute("DELETE FROM content_types");
    for (const auto& record : records)
        save(db, record);
}

// Replaces the spaces of one organisation and leaves those of others alone. An empty list removes
// all of that organisation's spaces.
void saveSpaces(Connection& db, const std::vector<Space>& spaces, const Uuid& orgId) {
    db.execute("DELETE FROM spaces WHERE org_id = ?", {uuidText(orgId)});
    for (const auto& space : spaces)
        save(db, recordFromSpace(space, orgId));
}

}  // namespace

// Opens or creates the file and passes it on to the constructor that migrates.
SQLiteLocalStore::SQLiteLocalStore(const std::string& path, std::shared_ptr<platform::Clock> clock)
    : SQLiteLocalStore(openFile(path), std::move(clock)) {}

// The in-memory database goes through the same migrations, so it has the same tables as a file.
// Its content ends with the database object.
SQLiteLocalStore::SQLiteLocalStore(std::shared_ptr<platform::Clock> clock)
    : SQLiteLocalStore(std::make_shared<platform::MemoryDatabase>(), std::move(clock)) {}

SQLiteLocalStore::SQLiteLocalStore(std::shared_ptr<platform::Database> database,
                                   std::shared_ptr<platform::Clock> clock)
    : dbPool_(std::move(database)), clock_(std::move(clock)) {
    // Uses the member, not the parameter, which has been moved from by now. If a migration throws,
    // the constructor fails and no store with an old schema comes into being.
    storeMigrator().migrate(*dbPool_);
}

// ---- sync state ----

std::optional<std::int64_t> SQLiteLocalStore::latestSeq(const Uuid& orgId) {
    auto cursor = dbPool_->read([&](Connection& db) {
        return platform::fetchOne<SyncCursorRecord>(
            db, "SELECT * FROM sync_cursors WHERE org_id = ?", {uuidText(orgId)});
    });
    // No row means that this organisation has no saved cursor, which a caller can tell apart from
    // a stored sequence of 0.
    if (!cursor)
        return std::nullopt;
    return cursor->latestSeq;
}

// Stores the number as given, without comparing it to the stored one, so a lower number moves the
// cursor back. The time of saving comes from the store's clock.
void SQLiteLocalStore::saveSyncCursor(const Uuid& orgId, std::int64_t latestSeq) {
    dbPool_->write([&](Connection& db) {
        save(db, SyncCursorRecord{uuidText(orgId), latestSeq, dateText(clock_->now())});
    });
}

// Runs all saves in one write call, so a failure part way does not leave half a batch. For an item
// not stored before, an empty organisation is passed to the conversion; applyChanges() is the
// variant that takes a fallback.
void SQLiteLocalStore::upsertContentItems(const std::vector<ContentItem>& items) {
    if (items.empty())
        return;
    dbPool_->write([&](Connection& db) {
        for (const auto& item : items) {
            // An item keeps the organisation it is stored under.
            save(db, recordFromContentItem(item, storedOrganisation(db, item.id)));
        }
    });
}

// Converts after the read call has returned, so a reader connection is not held during that work.
// Rows that do not convert are left out, and the result may be shorter than the number of rows.
std::vector<ContentItem> SQLiteLocalStore::fetchContentItems(const Uuid& orgId) {
    auto records = dbPool_->read([&](Connection& db) {
        return platform::fetchAll<ContentItemRecord>(
            db, "SELECT * FROM content_items WHERE org_id = ?", {uuidText(orgId)});
    });
    std::vector<ContentItem> items;
    items.reserve(records.size());
    for (auto& record : records) {
        if (auto item = contentItemFromRecord(std::move(record)))
            items.push_back(std::move(*item));
    }
    return items;
}

// Removes the items with their file bases and sent uploads in one write call. Those two tables
// hold rows by item id, and rows left behind would describe items that are gone.
void SQLiteLocalStore::deleteContentItems(const std::vector<Uuid>& ids) {
    if (ids.empty())
        return;
    dbPool_->write([&](Connection& db) {
        db.executeOnce(inList("DELETE FROM content_items WHERE id IN (", ids.size()),
                       uuidArguments(ids));
        db.executeOnce(inList("DELETE FROM file_bases WHERE id IN (", ids.size()),
                       uuidArguments(ids));
        db.executeOnce(inList("DELETE FROM sent_uploads WHERE id IN (", ids.size()),
                       uuidArguments(ids));
    });
}

// Makes the stored state of one organisation match a complete server response. Stored {a, b, c}
// against listed {b, c, d} deletes a, updates b and c, and inserts d. Content and spaces are
// replaced even when the response lacks them, whereas registry and member data are touched only
// when present.
void SQLiteLocalStore::applyFullSync(const SyncStateResponse& response, const Uuid& orgId) {
    const std::string org = uuidText(orgId);
    // Records are built before the transaction opens, so a value that cannot
    // be stored fails the call without holding the write lock.
    std::vector<ContentItemRecord> items;
    // Holds ids as the text the records carry, because they are compared with the id column as it
    // is read from the database.
    std::unordered_set<std::string> listed;
    // Without a content list both collections stay empty, which has the same effect as an empty
    // list: each stored item of the organisation counts as unlisted.
    if (response.content) {
        items.reserve(response.content->size());
        for (const auto& item : *response.content) {
            items.push_back(recordFromContentItem(item, orgId));
            listed.insert(items.back().id);
        }
    }
    std::vector<ContentTypeRecord> contentTypes;
    // Converted early for the same reason as the items. Whether to replace the stored types is
    // decided again inside the write, from the response, since an empty vector alone could also
    // mean an absent list.
    if (response.registry && response.registry->contentTypes)
        contentTypes = contentTypeRecords(*response.registry->contentTypes);

    dbPool_->write([&](Connection& db) {
        // Items still listed are updated in place rather than deleted and
        // inserted again: deleting a row would cascade to its attachment
        // rows and forget every download.
        std::vector<std::string> unlisted;
        // The ids are collected first and deleted in a second loop, so the table does not change
        // while the query is still stepping through it.
        db.forEachRow("SELECT id FROM content_items WHERE org_id = ?", {org},
                      [&](const platform::Row& row) {
                          auto id = row.text("id");
                          if (id && !listed.contains(*id))
                              unlisted.push_back(*id);
                      });
        for (const auto& id : unlisted) {
            db.execute("DELETE FROM content_items WHERE id = ?", {id});
            db.execute("DELETE FROM file_bases WHERE id = ?", {id});
            db.execute("DELETE FROM sent_uploads WHERE id = ?", {id});
        }

        // Absent spaces count as an empty list, which clears the organisation's stored spaces.
        saveSpaces(db, response.spaces.value_or(std::vector<Space>{}), orgId);
        for (const auto& item : items)
            save(db, item);

        // The two registry lists are independent. One that is absent leaves its table as it was,
        // while one that is present but empty clears it.
        if (response.registry) {
            if (response.registry->contentTypes)
                replaceContentTypeRows(db, contentTypes);
            if (response.registry->capabilities) {
                // Capability rows name no organisation, so the table is replaced as a whole, like
                // the content types.
                db.execute("DELETE FROM capabilities");
                for (const auto& capability : *response.registry->capabilities) {
                    save(db, recordFromCapability(capability));
                }
            }
        }
        if (response.member) {
            save(db, memberRecordFromReply(*response.member, orgId));
            // Onboarding rows are stored under a member's id, so onboarding data without a member
            // has no key and is not saved.
            if (response.onboarding) {
                save(db, recordFromOnboarding(response.member->id, *response.onboarding));
            }
        }
    });
}

void SQLiteLocalStore::applyChanges(const std::vector<ChangeLogEntry>& changes,
                                    const std::vector<ContentItem>& items,
                                    const std::optional<Uuid>& orgId) {
    // Only these operations store an item. Any other, a deletion for instance, is skipped by this
    // method and leaves the stored row alone.
    static const std::unordered_set<std::string> kSaved = {"create",  "insert",  "update",
                                                           "restore", "archive", "move"};
    // The map holds pointers into the caller's vector, which outlives this call, so no item is
    // copied.
    std::unordered_map<Uuid, const ContentItem*> byId;
    for (const auto& item : items)
        byId[item.id] = &item;  // a later duplicate wins

    dbPool_->write([&](Connection& db) {
        for (const auto& change : changes) {
            if (!kSaved.contains(change.operation))
                continue;
            // A change whose item did not come along is passed over without an error. Two changes
            // to one item save the same final state twice, since the map has one entry per id.
            auto found = byId.find(change.itemId);
            if (found == byId.end())
                continue;
            const ContentItem& item = *found->second;
            // The stored organisation wins, and the given one only fills in for an item without
            // one. An item stored under organisation A stays there even when the call names B.
            auto organisation = storedOrganisation(db, item.id);
            save(db, recordFromContentItem(item, organisation ? organisation : orgId));
        }
    });
}

// Uses the same replacement as a full sync, so an empty list clears the organisation's spaces.
void SQLiteLocalStore::replaceSpaces(const std::vector<Space>& spaces, const Uuid& orgId) {
    dbPool_->write([&](Connection& db) { saveSpaces(db, spaces, orgId); });
}

namespace {

// The condition that a path column holds `folder` or a path below it, and the
// path's part after `folder`. SQLite's substr counts characters in text while
// the program counts paths in bytes, so both are taken of the path's bytes: a
// multi-byte character anywhere in the folder's path would otherwise shift
// the cut. ?3 is the folder, ?4 the folder and a slash, ?2 the bytes of ?4.
class PathsBelowFolder {
  public:
    // For the folder "a/b" the size is 3 and ?2 becomes 4, the length of "a/b/". The path
    // "a/b/c.md" starts with those 4 bytes and its rest is "/c.md", while "a/bc/d.md" starts with
    // "a/bc" and does not match. The column name goes straight into the SQL text, so it must be a
    // name from the code and not data.
    PathsBelowFolder(std::string column, const std::string& folder)
        : column_(std::move(column)),
          arguments_{static_cast<std::int64_t>(folder.size() + 1), folder, folder + "/"} {}

    // The equality covers the folder's own path, which lacks the final slash. Both sides of the
    // prefix test are cast to BLOB because SQLite does not treat a text and a blob as equal, even
    // with the same bytes.
    std::string atOrBelow() const {
        return "(" + column_ + " = ?3 OR substr(CAST(" + column_ +
               " AS BLOB), 1, ?2) = CAST(?4 AS BLOB))";
    }
    // From the slash after the folder on; the folder's path itself gives "".
    std::string rest() const { return "CAST(substr(CAST(" + column_ + " AS BLOB), ?2) AS TEXT)"; }
    // ?2 to ?4; ?1 is left to the caller.
    StatementArguments arguments(const std::string& first) const {
        // The caller's value takes position 1 and the three stored ones follow as ?2, ?3 and ?4.
        // The numbering in the SQL relies on that order.
        StatementArguments all{first};
        all.insert(all.end(), arguments_.begin(), arguments_.end());
        return all;
    }

  private:
    std::string column_;
    // In the order ?2, ?3, ?4: the byte length with the slash, the folder, and the folder with the
    // slash.
    StatementArguments arguments_;
};

// The dirty marks, deletion records and sent uploads' files of `from` and
// below it go to the same paths below `to`. A mark already at the new path is
// the newer word on that file; the old one goes too, since no file is left at
// its path to be judged.
void movePaths(Connection& db, const std::string& from, const std::string& to) {
    const PathsBelowFolder below("path", from);
    // The same four arguments serve all statements below. The DELETE does not mention ?1, but
    // SQLite counts parameters up to the highest number used, so all four still have to be bound.
    const StatementArguments arguments = below.arguments(to);
    // The path is unique in both tables, so an update can collide. Moving A to B with marks A/x,
    // A/y and B/y turns A/x into B/x, and IGNORE skips A/y because B/y exists. The sent uploads
    // further down are unique by item id, so a plain UPDATE does for them.
    for (const std::string table : {"dirty_files", "deleted_content"}) {
        db.execute("UPDATE OR IGNORE " + table + " SET path = ?1 || " + below.rest() + " WHERE " +
                       below.atOrBelow(),
                   arguments);
        // Removes what the update had to skip, A/y in that example, and so must come after it. The
        // new folder must lie outside the old one: a row moved from A to A/B would still match the
        // condition and be deleted.
        db.execute("DELETE FROM " + table + " WHERE " + below.atOrBelow(), arguments);
    }
    // The file an upload's bytes were read from is judged by its path.
    db.execute(
        "UPDATE sent_uploads SET path = ?1 || " + below.rest() + " WHERE " + below.atOrBelow(),
        arguments);
}

// A record that does not convert to a space is dropped, and the others keep their order.
std::vector<Space> spacesFromRecords(const std::vector<SpaceRecord>& records) {
    std::vector<Space> spaces;
    for (const auto& record : records) {
        if (auto space = spaceFromRecord(record))
            spaces.push_back(std::move(*space));
    }
    return spaces;
}

}  // namespace

// The query runs first, and its rows are converted once the read call has returned.
std::vector<Space> SQLiteLocalStore::fetchSpaces(const Uuid& orgId) {
    return spacesFromRecords(dbPool_->read([&](Connection& db) {
        return platform::fetchAll<SpaceRecord>(db, "SELECT * FROM spaces WHERE org_id = ?",
                                               {uuidText(orgId)});
    }));
}

namespace {

// Takes a connection rather than opening a read of its own, so that it can also run inside a write
// call and see what that call has changed.
std::vector<SpaceFolderRecord> spaceFolderRows(Connection& db, const std::string& org) {
    std::vector<SpaceFolderRecord> records;
    db.forEachRow(
        "SELECT space_type, space_id, space_name, folder, moving_from FROM space_folders "
        "WHERE org_id = ?",
        {org}, [&](const platform::Row& row) {
            // A row whose space id is not a UUID is skipped instead of failing the whole list.
            auto id = Uuid::parse(row.requiredText("space_id"));
            if (id)
                records.push_back({row.requiredText("space_type"), *id,
                                   row.requiredText("space_name"), row.requiredText("folder"),
                                   row.text("moving_from")});
        });
    return records;
}

}  // namespace

// Reads spaces and folder records in one read call, so the two belong to the same moment. An
// organisation that has folder records but no stored spaces does not appear.
std::vector<OrganizationSpaces> SQLiteLocalStore::fetchAllSpaces() {
    return dbPool_->read([&](Connection& db) {
        // An ordered map returns the organisations sorted by their id text, whatever order the
        // rows came in.
        std::map<std::string, std::vector<SpaceRecord>> byOrganization;
        for (SpaceRecord& record : platform::fetchAll<SpaceRecord>(db, "SELECT * FROM spaces", {}))
            byOrganization[record.orgId].push_back(std::move(record));
        std::vector<OrganizationSpaces> organizations;
        for (const auto& [org, records] : byOrganization) {
            // Rows under an organisation id that is not a UUID are left out together with their
            // folders.
            if (auto orgId = Uuid::parse(org))
                organizations.push_back(
                    {*orgId, spacesFromRecords(records), spaceFolderRows(db, org)});
        }
        return organizations;
    });
}

std::vector<SpaceFolderRecord> SQLiteLocalStore::fetchSpaceFolders(const Uuid& orgId) {
    return dbPool_->read([&](Connection& db) { return spaceFolderRows(db, uuidText(orgId)); });
}

// Accepts as many records of the batch as fit without a clash of folders, then writes them.
// Refused records are dropped without an error, so a caller who needs to know has to read the
// folders back. Judging and writing share one write call, so the stored folders cannot change in
// between.
void SQLiteLocalStore::recordSpaceFolders(const std::vector<SpaceFolderRecord>& records,
                                          const Uuid& orgId) {
    if (records.empty())
        return;
    const std::string org = uuidText(orgId);
    using Folder = std::pair<std::string, std::string>;  // space type, folder
    dbPool_->write([&](Connection& db) {
        // A space has one record, whatever its type: the one current folder
        // its files are in. A space's record replaces its record of any type,
        // so a folder left by a change of type is nobody's any more.
        //
        // One naming's records replace the spaces' old ones together: a
        // record is judged against the others as they will stand, so that
        // spaces which trade names both keep their new folders.
        std::map<Uuid, Folder> stored;
        // emplace keeps the first entry, so if a space has rows under two types, only the first
        // one read counts as its stored folder.
        for (const SpaceFolderRecord& record : spaceFolderRows(db, org))
            stored.emplace(record.spaceId, Folder{record.spaceType, record.folder});
        std::vector<const SpaceFolderRecord*> accepted;
        std::set<Uuid> inBatch;
        // When the batch names a space twice, its first record is used and later ones are ignored.
        for (const SpaceFolderRecord& record : records) {
            if (inBatch.insert(record.spaceId).second)
                accepted.push_back(&record);
        }
        // Refusing a record gives its space its old folder back, which can clash with a record
        // accepted so far, so the check repeats until a pass refuses nothing. With A in x, B in y
        // and C in z, the batch A to y and B to z first refuses B, as C keeps z, and then A, as B
        // is back in y. Each further pass has at least one record fewer, so the loop ends.
        for (bool refused = true; refused;) {
            refused = false;
            // Starts again from the stored folders each time, which is what puts the space of a
            // refused record back in its old place.
            std::map<Uuid, Folder> after = stored;
            std::set<Uuid> replaced;
            for (const SpaceFolderRecord* record : accepted) {
                after.insert_or_assign(record->spaceId, Folder{record->spaceType, record->folder});
                // Marks a space that gives up its old folder in this pass. If A and B trade x and
                // y, both are marked and neither blocks the other.
                replaced.insert(record->spaceId);
            }
            std::map<Folder, std::vector<Uuid>> holders;
            for (const auto& [space, folder] : after)
                holders[folder].push_back(space);
            // A folder a space keeps from before stays its own; of two
            // records of the batch for one folder, the first is made.
            std::set<Folder> claimed;
            std::erase_if(accepted, [&](const SpaceFolderRecord* record) {
                // The type is part of the comparison, so two spaces of different types may use the
                // same folder name.
                const Folder folder{record->spaceType, record->folder};
                bool kept = false;
                for (const Uuid& holder : holders[folder])
                    kept = kept || (holder != record->spaceId && !replaced.contains(holder));
                // The claim is made only when no other space keeps the folder. A record refused
                // for that reason does not take the folder from the rest of the batch.
                const bool refuse = kept || !claimed.insert(folder).second;
                refused = refused || refuse;
                return refuse;
            });
        }
        // All old rows go before the first insert, so a folder that is being traded is no longer
        // held by its previous space. The condition leaves out the type, which also removes a row
        // stored under an earlier one.
        for (const SpaceFolderRecord* record : accepted)
            db.execute("DELETE FROM space_folders WHERE org_id = ? AND space_id = ?",
                       {org, uuidText(record->spaceId)});
        for (const SpaceFolderRecord* record : accepted) {
            const std::string id = uuidText(record->spaceId);
            // Also stores movingFrom, which is empty when no move is under way.
            db.execute(
                "INSERT OR REPLACE INTO space_folders (org_id, space_type, space_id, space_name, "
                "folder, moving_from) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                {org, record->spaceType, id, record->spaceName, record->folder,
                 record->movingFrom});
            // The stored space takes the name and type its folder was given
            // for, so that whoever names the stored spaces before the
            // download stores the cloud's list finds the folder the files are
            // moved to, and moves nothing back.
            db.execute(
                "UPDATE OR IGNORE spaces SET space_type = ?1, space_name = ?2 WHERE org_id = ?3 "
                "AND space_id = ?4",
                {record->spaceType, record->spaceName, org, id});
        }
    });
}

// ---- organisation folders ----

std::vector<OrganizationFolderRecord> SQLiteLocalStore::fetchOrganizationFolders() {
    // Lists the folders of all organisations, without a fixed order.
    return dbPool_->read([&](Connection& db) {
        std::vector<OrganizationFolderRecord> records;
        db.forEachRow(
            "SELECT org_id, folder, moving_from FROM organization_folders", {},
            [&](const platform::Row& row) {
                // A row whose id is not a UUID is skipped.
                if (auto id = Uuid::parse(row.requiredText("org_id")))
                    records.push_back({*id, row.requiredText("folder"), row.text("moving_from")});
            });
        return records;
    });
}

// Keeps one row per organisation. Both columns are overwritten, so a record without movingFrom
// also clears a move noted earlier.
void SQLiteLocalStore::recordOrganizationFolder(const OrganizationFolderRecord& record) {
    dbPool_->write([&](Connection& db) {
        db.execute(
            "INSERT INTO organization_folders (org_id, folder, moving_from) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (org_id) DO UPDATE SET folder = excluded.folder, "
            "moving_from = excluded.moving_from",
            {uuidText(record.orgId), record.folder, record.movingFrom});
    });
}

// Moves the file bookkeeping and clears moving_from in one write call. Done separately, a stop
// between them could leave the move marked as finished while marks still point to the old paths.
void SQLiteLocalStore::finishOrganizationFolderMove(const Uuid& orgId,
                                                    const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
    dbPool_->write([&](Connection& db) {
        movePaths(db, from.string(), to.string());
        db.execute("UPDATE organization_folders SET moving_from = NULL WHERE org_id = ?",
                   {uuidText(orgId)});
    });
}

// Adds or updates the given members and deletes none, so a member missing from the list keeps the
// stored row.
void SQLiteLocalStore::saveMembers(const std::vector<OrgMember>& members) {
    dbPool_->write([&](Connection& db) {
        for (const auto& member : members)
            save(db, memberRecordFromList(member));
    });
}

// Converts before opening the write, so definitions that fail to convert leave the stored ones in
// place.
void SQLiteLocalStore::replaceContentTypes(const std::vector<ContentTypeDefinition>& definitions) {
    auto records = contentTypeRecords(definitions);
    dbPool_->write([&](Connection& db) { replaceContentTypeRows(db, records); });
}

// Reads the whole table, as content types are not kept per organisation.
std::vector<ContentTypeDefinition> SQLiteLocalStore::fetchContentTypes() {
    auto records =
        dbPool_->read([](Connection& db) { return platform::fetchAll<ContentTypeRecord>(db); });
    std::vector<ContentTypeDefinition> definitions;
    for (const auto& record : records)
        definitions.push_back(contentTypeFromRecord(record));
    return definitions;
}

std::optional<OrgMember> SQLiteLocalStore::fetchCurrentMember(const Uuid& orgId,
                                                              const std::optional<Uuid>& userId) {
    // Rows of every account that ever synced the organisation here stay, so
    // the signed-in user's is found by its user id; without one, only an
    // organisation with a single row names its member.
    auto records = dbPool_->read([&](Connection& db) {
        if (userId)
            return platform::fetchAll<MemberRecord>(
                db, "SELECT * FROM members WHERE org_id = ? AND user_id = ? LIMIT 1",
                {uuidText(orgId), uuidText(*userId)});
        // Two rows are enough to see that the choice is ambiguous, so the query need not read
        // more.
        return platform::fetchAll<MemberRecord>(
            db, "SELECT * FROM members WHERE org_id = ? LIMIT 2", {uuidText(orgId)});
    });
    // No row and two rows both end here. With a user id the limit of 1 means that only a missing
    // row can.
    if (records.size() != 1)
        return std::nullopt;
    return memberFromRecord(records.front());
}

// Returns the capabilities last stored by a full sync, the one place that writes them.
std::vector<CapabilityDefinition> SQLiteLocalStore::fetchCapabilities() {
    auto records =
        dbPool_->read([](Connection& db) { return platform::fetchAll<CapabilityRecord>(db); });
    std::vector<CapabilityDefinition> capabilities;
    for (const auto& record : records)
        capabilities.push_back(capabilityFromRecord(record));
    return capabilities;
}

// ---- dirty files ----

void SQLiteLocalStore::markDirty(const std::string& path, const std::string& changeType) {
    dbPool_->write([&](Connection& db) {
        Instant detectedAt = clock_->now();
        // A new mark must be later than the one it replaces, even within one
        // millisecond or when the clock steps back, so that clearing the
        // entry as it was read can tell the two apart.
        auto stored = db.fetchValue("SELECT detected_at FROM dirty_files WHERE path = ?", {path});
        if (const auto* text = std::get_if<std::string>(&stored.storage())) {
            // If the stored time cannot be read there is nothing to compare with, and the clock's
            // time is used as it is.
            auto previous = dateFromText(*text);
            if (previous &&
                *previous >= std::chrono::floor<std::chrono::milliseconds>(detectedAt)) {
                // With a stored time of .500 and a clock at .5007 the floor gives .500, so the new
                // mark becomes .501. A clock that went back to .300 also yields .501, while one at
                // .502 is kept.
                detectedAt = *previous + std::chrono::milliseconds{1};
            }
        }
        save(db, DirtyFileRecord{path, changeType, dateText(detectedAt)});
    });
}

// The times returned are what clearDirtyFiles() needs to recognise a mark that was renewed, so
// entries should be passed back unchanged.
std::vector<DirtyFile> SQLiteLocalStore::fetchDirtyFiles() {
    auto records =
        dbPool_->read([](Connection& db) { return platform::fetchAll<DirtyFileRecord>(db); });
    std::vector<DirtyFile> entries;
    for (const auto& record : records) {
        if (auto entry = dirtyFileFromRecord(record))
            entries.push_back(std::move(*entry));
    }
    return entries;
}

// Clears by path alone, whatever the time of the mark. A mark renewed since the caller last looked
// is removed too; the overload that takes entries keeps it.
void SQLiteLocalStore::clearDirtyFiles(const std::vector<std::string>& paths) {
    if (paths.empty())
        return;
    StatementArguments arguments(paths.begin(), paths.end());
    dbPool_->write([&](Connection& db) {
        db.executeOnce(inList("DELETE FROM dirty_files WHERE path IN (", paths.size()), arguments);
    });
}

// Clears a mark only if it is no newer than the one the caller read. An entry read at .500 whose
// file was marked again at .501 stays, so the later change is not lost.
void SQLiteLocalStore::clearDirtyFiles(const std::vector<DirtyFile>& entries) {
    if (entries.empty())
        return;
    dbPool_->write([&](Connection& db) {
        for (const auto& entry : entries) {
            auto stored =
                db.fetchValue("SELECT detected_at FROM dirty_files WHERE path = ?", {entry.path});
            const auto* text = std::get_if<std::string>(&stored.storage());
            // The path has no mark with a time, so there is nothing to clear.
            if (text == nullptr)
                continue;
            auto detectedAt = dateFromText(*text);
            // A stored time that cannot be read keeps its mark, as it cannot be shown to be the
            // one the caller handled.
            if (detectedAt && *detectedAt <= entry.detectedAt) {
                db.execute("DELETE FROM dirty_files WHERE path = ?", {entry.path});
            }
        }
    });
}

// ---- file bases ----

void SQLiteLocalStore::recordFileBases(const std::vector<FileBase>& bases) {
    if (bases.empty())
        return;
    dbPool_->write([&](Connection& db) {
        for (const FileBase& base : bases) {
            db.execute(
                "INSERT INTO file_bases (id, hash) VALUES (?1, ?2) "
                "ON CONFLICT (id) DO UPDATE SET hash = excluded.hash",
                {uuidText(base.id), base.hash});
        }
    });
}

// Bases carry no organisation of their own, so it is found through the item. A base whose item is
// not stored, or is stored without an organisation, is not returned.
std::vector<FileBase> SQLiteLocalStore::fetchFileBases(const Uuid& orgId) {
    return dbPool_->read([&](Connection& db) {
        std::vector<FileBase> bases;
        db.forEachRow(
            "SELECT b.id AS id, b.hash AS hash FROM file_bases b "
            "JOIN content_items c ON c.id = b.id WHERE c.org_id = ?",
            {uuidText(orgId)}, [&](const platform::Row& row) {
                auto id = row.text("id");
                auto parsed = id ? Uuid::parse(*id) : std::nullopt;
                auto hash = row.text("hash");
                // Rows with an unreadable id or without a hash are left out, since neither half is
                // of use alone.
                if (parsed && hash)
                    bases.push_back({*parsed, *hash});
            });
        return bases;
    });
}

// ---- sent uploads ----

void SQLiteLocalStore::recordSentUploads(const std::vector<SentUpload>& uploads) {
    if (uploads.empty())
        return;
    dbPool_->write([&](Connection& db) {
        for (const SentUpload& upload : uploads) {
            db.execute(
                "INSERT INTO sent_uploads (id, hash, path, based_on, version) "
                "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (id) DO UPDATE SET "
                "hash = excluded.hash, path = excluded.path, based_on = excluded.based_on, "
                "version = excluded.version",
                {uuidText(upload.id), upload.hash, upload.path, upload.basedOn, upload.version});
        }
    });
}

// Finds the organisation through the item, as fetchFileBases() does, so an upload of an item that
// is no longer stored is not listed.
std::vector<SentUpload> SQLiteLocalStore::fetchSentUploads(const Uuid& orgId) {
    return dbPool_->read([&](Connection& db) {
        std::vector<SentUpload> uploads;
        db.forEachRow(
            "SELECT s.id AS id, s.hash AS hash, s.path AS path, s.based_on AS based_on, "
            "s.version AS version FROM sent_uploads s "
            "JOIN content_items c ON c.id = s.id WHERE c.org_id = ?",
            {uuidText(orgId)}, [&](const platform::Row& row) {
                auto id = row.text("id");
                auto parsed = id ? Uuid::parse(*id) : std::nullopt;
                auto hash = row.text("hash");
                auto path = row.text("path");
                // Without id, hash and path a row is skipped. The two numbers are then read as
                // required values.
                if (parsed && hash && path)
                    uploads.push_back({*parsed, *hash, *path, row.requiredInteger("based_on"),
                                       row.requiredInteger("version")});
            });
        return uploads;
    });
}

// ---- deletion records ----

void SQLiteLocalStore::recordDeletedContent(const std::string& path, const Uuid& contentId,
                                            std::int64_t version) {
    dbPool_->write([&](Connection& db) {
        save(db, DeletedContentRecord{path, uuidText(contentId), version, dateText(clock_->now())});
    });
}

std::optional<DeletedContent> SQLiteLocalStore::deletedContent(const std::string& path) {
    auto record = dbPool_->read([&](Connection& db) {
        return platform::fetchOne<DeletedContentRecord>(
            db, "SELECT * FROM deleted_content WHERE path = ?", {path});
    });
    if (!record)
        return std::nullopt;
    // A content id that cannot be parsed is reported like a missing record.
    auto id = Uuid::parse(record->contentId);
    if (!id)
        return std::nullopt;
    return DeletedContent{*id, record->version};
}

// Paths without a record are no error, since the DELETE matches nothing for them.
void SQLiteLocalStore::clearDeletedContent(const std::vector<std::string>& paths) {
    if (paths.empty())
        return;
    StatementArguments arguments(paths.begin(), paths.end());
    dbPool_->write([&](Connection& db) {
        db.executeOnce(inList("DELETE FROM deleted_content WHERE path IN (", paths.size()),
                       arguments);
    });
}

// Works for a folder and for a single file, because the condition also matches the exact path. The
// dirty marks, deletion records and upload paths move in one write call.
void SQLiteLocalStore::moveFilePaths(const std::string& from, const std::string& to) {
    dbPool_->write([&](Connection& db) { movePaths(db, from, to); });
}

// ---- creation records ----

void SQLiteLocalStore::recordCreations(const std::vector<CreationRecord>& records) {
    if (records.empty())
        return;
    dbPool_->write([&](Connection& db) {
        for (const CreationRecord& record : records) {
            db.execute(
                "INSERT OR REPLACE INTO creation_records (key, org_id, path, device, inode, hash, "
                "type_key, title, sent_at, item_id, content_id, version, replied_at) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                {uuidText(record.key), uuidText(record.orgId), record.path,
                 static_cast<std::int64_t>(record.device), static_cast<std::int64_t>(record.inode),
                 record.hash, record.typeKey, record.title, dateText(record.sentAt),
                 uuidText(record.itemId), record.contentId, record.version,
                 dateText(record.repliedAt)});
        }
    });
}

// Returns the organisation's creations in the order they were sent. The key settles the order of
// equal times, so repeated calls give the same list.
std::vector<CreationRecord> SQLiteLocalStore::fetchCreations(const Uuid& orgId) {
    return dbPool_->read([&](Connection& db) {
        std::vector<CreationRecord> records;
        db.forEachRow("SELECT * FROM creation_records WHERE org_id = ? ORDER BY sent_at, key",
                      {uuidText(orgId)}, [&](const platform::Row& row) {
                          const std::optional<Uuid> key = uuidFromText(row.text("key"));
                          const std::optional<Instant> sentAt = dateFromText(row.text("sent_at"));
                          // Without a readable key the record could not be forgotten later, and
                          // sentAt has no empty form, so a row lacking either is skipped.
                          if (!key || !sentAt)
                              return;
                          // The item id, content id, version and reply time may each be absent,
                          // while the other columns are required.
                          records.push_back(CreationRecord{
                              .key = *key,
                              .orgId = orgId,
                              .path = row.requiredText("path"),
                              .device = static_cast<std::uint64_t>(row.requiredInteger("device")),
                              .inode = static_cast<std::uint64_t>(row.requiredInteger("inode")),
                              .hash = row.requiredText("hash"),
                              .typeKey = row.requiredText("type_key"),
                              .title = row.requiredText("title"),
                              .sentAt = *sentAt,
                              .itemId = uuidFromText(row.text("item_id")),
                              .contentId = row.text("content_id"),
                              .version = row.integer("version"),
                              .repliedAt = dateFromText(row.text("replied_at")),
                          });
                      });
        return records;
    });
}

// Removes the records by key, and keys that are not stored have no effect.
void SQLiteLocalStore::forgetCreations(const std::vector<Uuid>& keys) {
    if (keys.empty())
        return;
    StatementArguments arguments;
    for (const Uuid& key : keys)
        arguments.push_back(uuidText(key));
    dbPool_->write([&](Connection& db) {
        db.executeOnce(inList("DELETE FROM creation_records WHERE key IN (", keys.size()),
                       arguments);
    });
}

// ---- attachments ----

std::vector<LocalAttachment> SQLiteLocalStore::fetchAttachmentRows(
    std::string_view sql, const StatementArguments& arguments) {
    // The SQL must return the columns of content_attachments under their own names, because the
    // record is built by name.
    auto records = dbPool_->read([&](Connection& db) {
        return platform::fetchAll<ContentAttachmentRecord>(db, sql, arguments);
    });
    // The clock is read once, so that all rows of one result are converted against the same
    // instant.
    Instant readAt = clock_->now();
    std::vector<LocalAttachment> attachments;
    attachments.reserve(records.size());
    for (const auto& record : records) {
        // Rows that do not convert are dropped, so a query with a limit can return fewer
        // attachments than the limit even when more rows exist.
        if (auto attachment = attachmentFromRecord(record, readAt)) {
            attachments.push_back(std::move(*attachment));
        }
    }
    return attachments;
}

// Saves whole records, so the stored status and access time are overwritten with those in the
// given values.
void SQLiteLocalStore::saveAttachments(const std::vector<LocalAttachment>& attachments) {
    if (attachments.empty())
        return;
    dbPool_->write([&](Connection& db) {
        for (const auto& attachment : attachments)
            save(db, recordFromAttachment(attachment));
    });
}

std::vector<LocalAttachment> SQLiteLocalStore::fetchAttachments(const Uuid& contentItemId) {
    return fetchAttachmentRows("SELECT * FROM content_attachments WHERE contentItemId = ?",
                               {uuidText(contentItemId)});
}

// Changes this one column and leaves the rest of the row alone. An unknown id updates nothing and
// raises no error.
void SQLiteLocalStore::updateDownloadStatus(const Uuid& attachmentId,
                                            AttachmentDownloadStatus status) {
    dbPool_->write([&](Connection& db) {
        db.execute("UPDATE content_attachments SET downloadStatus = ? WHERE id = ?",
                   {toString(status), uuidText(attachmentId)});
    });
}

// Attachments of the most recently updated items come first. Only the columns of ca are selected
// because both tables have a column named id, and reading by name needs a single one. The join
// leaves out an attachment whose item is not stored.
std::vector<LocalAttachment> SQLiteLocalStore::fetchPendingDownloads(std::int64_t limit) {
    return fetchAttachmentRows(
        "SELECT ca.* FROM content_attachments ca\n"
        "JOIN content_items ci ON ca.contentItemId = ci.id\n"
        "WHERE ca.downloadStatus = 'pending'\n"
        "ORDER BY ci.updated_at DESC\n"
        "LIMIT ?",
        {limit});
}

// SUM over no rows gives NULL, which COALESCE turns into 0. Rows without a size are passed over,
// so sizes of 100, NULL and 50 give 150.
std::int64_t SQLiteLocalStore::totalDownloadedBytes() {
    auto total = dbPool_->read([](Connection& db) {
        return db.fetchValue(
            "SELECT COALESCE(SUM(sizeBytes), 0) AS total FROM content_attachments WHERE "
            "downloadStatus = 'downloaded'");
    });
    const auto* bytes = std::get_if<std::int64_t>(&total.storage());
    return bytes ? *bytes : 0;
}

// Lists the least recently used first. SQLite sorts NULL before other values in ascending order,
// so attachments without an access time come before all others.
std::vector<LocalAttachment> SQLiteLocalStore::fetchDownloadedByLastAccess() {
    return fetchAttachmentRows(
        "SELECT * FROM content_attachments WHERE downloadStatus = 'downloaded' ORDER BY "
        "lastAccessedAt ASC",
        {});
}

// Sets the access time to now, which moves the attachment towards the end of the list from
// fetchDownloadedByLastAccess().
void SQLiteLocalStore::touchAttachment(const Uuid& attachmentId) {
    dbPool_->write([&](Connection& db) {
        db.execute("UPDATE content_attachments SET lastAccessedAt = ? WHERE id = ?",
                   {dateText(clock_->now()), uuidText(attachmentId)});
    });
}

// Removes only the database rows. This method does not touch the downloaded files on disk.
void SQLiteLocalStore::deleteAttachments(const std::vector<Uuid>& attachmentIds) {
    if (attachmentIds.empty())
        return;
    dbPool_->write([&](Connection& db) {
        db.executeOnce(
            inList("DELETE FROM content_attachments WHERE id IN (", attachmentIds.size()),
            uuidArguments(attachmentIds));
    });
}

// Takes its SQL from the table description, so it follows the record's column list, and goes
// through the same conversion as the other attachment queries.
std::vector<LocalAttachment> SQLiteLocalStore::fetchAllAttachments() {
    return fetchAttachmentRows(ContentAttachmentRecord::table().selectAllSql(), {});
}

// ---- onboarding ----

std::optional<OnboardingInfo> SQLiteLocalStore::fetchOnboardingState(const Uuid& memberId) {
    auto record = dbPool_->read([&](Connection& db) {
        return platform::fetchOne<OnboardingStateRecord>(
            db, "SELECT * FROM onboarding_state WHERE member_id = ?", {uuidText(memberId)});
    });
    // No row means that nothing was stored for this member, which is different from a stored state
    // with counters at 0.
    if (!record)
        return std::nullopt;
    return onboardingFromRecord(*record);
}

// Writes the same kind of record as a full sync does, so whichever of the two runs last decides
// the member's stored state.
void SQLiteLocalStore::saveOnboardingState(const Uuid& memberId, const OnboardingInfo& onboarding) {
    dbPool_->write([&](Connection& db) { save(db, recordFromOnboarding(memberId, onboarding)); });
}

}  // namespace tessaline::core
