/*
 * Checks the database file that opening a SQLiteLocalStore leaves behind: its tables, indexes,
 * foreign key, journal mode, recorded migrations and file permissions. The tests let the store
 * create or upgrade the file and then look at it through a separate raw connection, with helpers
 * that turn rows into lists of text so that whole schemas can be compared at once. Upgrade tests
 * start from a complete file, undo part of it by SQL together with the matching rows of
 * schema_migrations, and open the store again. Where a store must be closed before the raw look or
 * edit, a pair of braces ends its life.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/Connection.h"
#include "platform/sqlite/DatabaseError.h"
#include "testing/main/TempDir.h"
#include "testing/support/ErrorCodeOf.h"

namespace tessaline::core {
namespace {

using testsupport::errorCodeOf;

using platform::Connection;
using platform::OpenMode;
using platform::Row;
using Lines = std::vector<std::string>;

// "name TYPE notnull default pk" per column, as PRAGMA table_info reports it.
Lines tableInfo(Connection& db, const std::string& table) {
    // A table that does not exist gives no rows here, so the result is an empty list rather than
    // an error. ARecordedMigrationIsNeverRunAgain depends on that.
    Lines lines;
    db.forEachRow("SELECT * FROM pragma_table_info(?)", {table}, [&](const Row& row) {
        // A missing default is shown as "-", while a text default keeps its SQL quotes. The last
        // number is the column's place in the primary key, counted from 1, or 0 outside it:
        // "space_id TEXT 1 - 2" is a NOT NULL column without a default that comes second in the
        // key.
        lines.push_back(row.requiredText("name") + " " + row.requiredText("type") + " " +
                        row.requiredText("notnull") + " " + row.text("dflt_value").value_or("-") +
                        " " + row.requiredText("pk"));
    });
    return lines;
}

// The statement must name its result column "line", the one column read here. Nothing is bound, so
// values have to be part of the SQL text.
Lines query(Connection& db, const std::string& sql) {
    Lines lines;
    db.forEachRow(sql, {}, [&](const Row& row) { lines.push_back(row.requiredText("line")); });
    return lines;
}

// Sorts by the number between the "v" and the first underscore, since plain text order would put
// v10 before v2. For "v10_space_folder_moves" instr gives 4, so substr takes 2 characters from
// position 2 and the cast yields 10.
Lines appliedMigrations(Connection& db) {
    return query(db,
                 "SELECT identifier AS line FROM schema_migrations ORDER BY "
                 "CAST(substr(identifier, 2, instr(identifier, '_') - 2) AS INTEGER)");
}

// SQLite keeps no SQL text for the indexes it makes itself for primary keys. Without coalesce
// their NULL would turn the whole joined line into NULL.
Lines schemaText(Connection& db) {
    return query(db,
                 "SELECT type || ' ' || name || ' ' || coalesce(sql, '') AS line FROM "
                 "sqlite_schema ORDER BY name");
}

// In the order appliedMigrations returns, which is by number. A migration added to storeMigrator
// has to be added here too, or the tests comparing against this list fail.
const Lines kAllMigrations = {"v1_create_tables",         "v2_attachment_sync",
                              "v3_onboarding_state",      "v4_delete_tracking",
                              "v5_capabilities",          "v6_own_versions",
                              "v7_member_title",          "v8_file_bases",
                              "v9_space_folders",         "v10_space_folder_moves",
                              "v11_organization_folders", "v12_one_space_folder_record",
                              "v13_sent_uploads",         "v14_creation_records"};

// Gives each test its own folder and a store path inside it. The member dir is declared before
// path because path is computed from it, and it is destroyed after it.
class StoreSchemaTest : public ::testing::Test {
  protected:
    tessaline::testsupport::TempDir dir;
    std::string path = (dir / "Tessaline" / "nested" / ".state.db").string();

    // Opens a new connection at each call. Used as a temporary, as in
    // inspect().executeScript(...), the connection lasts only for that statement.
    Connection inspect() { return Connection(path, OpenMode::readWrite, std::chrono::seconds{1}); }
};

// Compares the complete result of all the migrations run in order on a new file, so a change to
// any table, index or default shows up here.
TEST_F(StoreSchemaTest, FreshFileGetsTheExactSchema) {
    { SQLiteLocalStore store(path); }
    auto db = inspect();

    // Columns are listed in table order. Those added by ALTER TABLE therefore stand last: title in
    // members and moving_from in space_folders, although the other columns come from earlier
    // migrations.
    const std::map<std::string, Lines> expected = {
        {"sync_cursors",
         {"org_id TEXT 1 - 1", "latest_seq INTEGER 1 - 0", "last_synced_at TEXT 1 - 0"}},
        {"content_items",
         {"id TEXT 1 - 1",           "content_id TEXT 1 - 0",  "slug TEXT 0 - 0",
          "type_key TEXT 1 - 0",     "title TEXT 1 - 0",       "status TEXT 0 - 0",
          "priority TEXT 0 - 0",     "assigned_to TEXT 0 - 0", "body TEXT 0 - 0",
          "metadata TEXT 0 - 0",     "due_date TEXT 0 - 0",    "group_key TEXT 0 - 0",
          "space_type TEXT 1 - 0",   "space_id TEXT 1 - 0",    "version INTEGER 1 - 0",
          "content_hash TEXT 0 - 0", "created_by TEXT 0 - 0",  "created_at TEXT 0 - 0",
          "updated_by TEXT 0 - 0",   "updated_at TEXT 0 - 0",  "archived_at TEXT 0 - 0",
          "org_id TEXT 0 - 0"}},
        {"spaces",
         {"space_type TEXT 1 - 1", "space_id TEXT 1 - 2", "space_name TEXT 1 - 0",
          "permission TEXT 1 - 0", "slug TEXT 0 - 0", "scope_code TEXT 0 - 0",
          "org_id TEXT 1 - 0"}},
        {"members",
         {"id TEXT 1 - 1", "user_id TEXT 0 - 0", "org_id TEXT 0 - 0", "username TEXT 1 - 0",
          "display_name TEXT 0 - 0", "role TEXT 1 - 0", "scope_code TEXT 1 - 0",
          "is_active INTEGER 1 1 0", "title TEXT 0 - 0"}},
        {"content_types",
         {"type_key TEXT 1 - 1", "type_code TEXT 1 - 0", "display_name TEXT 1 - 0",
          "icon TEXT 0 - 0", "schema TEXT 0 - 0", "statuses TEXT 0 - 0", "groups TEXT 0 - 0"}},
        {"dirty_files", {"path TEXT 1 - 1", "change_type TEXT 1 - 0", "detected_at TEXT 1 - 0"}},
        {"content_attachments",
         {"id TEXT 1 - 1", "contentItemId TEXT 1 - 0", "filename TEXT 1 - 0",
          "storagePath TEXT 1 - 0", "mimeType TEXT 0 - 0", "sizeBytes INTEGER 0 - 0",
          "localFilename TEXT 0 - 0", "downloadStatus TEXT 1 'pending' 0",
          "lastAccessedAt DATETIME 0 - 0", "syncedAt DATETIME 1 - 0"}},
        {"onboarding_state",
         {"member_id TEXT 1 - 1", "status TEXT 1 'pending' 0", "current_step TEXT 0 - 0",
          "role TEXT 1 - 0", "steps_completed INTEGER 1 0 0", "steps_total INTEGER 1 0 0",
          "post_onboarding_interactions INTEGER 1 0 0"}},
        {"deleted_content",
         {"path TEXT 1 - 1", "content_id TEXT 1 - 0", "version INTEGER 1 - 0",
          "deleted_at TEXT 1 - 0"}},
        {"capabilities",
         {"cap_type TEXT 1 - 1", "slug TEXT 1 - 2", "display_name TEXT 1 - 0",
          "description TEXT 0 - 0", "definition TEXT 0 - 0", "is_active INTEGER 1 1 0",
          "sort_order INTEGER 1 0 0", "space_type TEXT 0 - 0", "space_id TEXT 0 - 0"}},
        {"own_versions", {"id TEXT 1 - 1", "since INTEGER 1 - 0", "up_to INTEGER 1 - 0"}},
        {"file_bases", {"id TEXT 1 - 1", "hash TEXT 1 - 0"}},
        {"space_folders",
         {"org_id TEXT 1 - 1", "space_type TEXT 1 - 2", "space_id TEXT 1 - 3",
          "space_name TEXT 1 - 0", "folder TEXT 1 - 0", "moving_from TEXT 0 - 0"}},
        {"organization_folders",
         {"org_id TEXT 1 - 1", "folder TEXT 1 - 0", "moving_from TEXT 0 - 0"}},
        {"sent_uploads",
         {"id TEXT 1 - 1", "hash TEXT 1 - 0", "path TEXT 1 - 0", "based_on INTEGER 1 - 0",
          "version INTEGER 1 - 0"}},
        {"creation_records",
         {"key TEXT 1 - 1", "org_id TEXT 1 - 0", "path TEXT 1 - 0", "device INTEGER 1 - 0",
          "inode INTEGER 1 - 0", "hash TEXT 1 - 0", "type_key TEXT 1 - 0", "title TEXT 1 - 0",
          "sent_at TEXT 1 - 0", "item_id TEXT 0 - 0", "content_id TEXT 0 - 0",
          "version INTEGER 0 - 0", "replied_at TEXT 0 - 0"}},
    };
    // Counting the tables catches one that is in the file but not in the map. The loop below
    // catches the opposite case, as a missing table yields an empty column list.
    Lines tables = query(db,
                         "SELECT name AS line FROM sqlite_schema WHERE type = 'table' AND name "
                         "NOT IN ('schema_migrations') ORDER BY name");
    EXPECT_EQ(tables.size(), expected.size());
    for (const auto& [table, columns] : expected) {
        EXPECT_EQ(tableInfo(db, table), columns) << table;
        // Ordinary rowid tables: neither WITHOUT ROWID nor STRICT.
        EXPECT_EQ(query(db,
                        "SELECT wr || ' ' || strict AS line FROM pragma_table_list WHERE "
                        "name = '" +
                            table + "'"),
                  Lines{"0 0"})
            << table;
    }

    // The one foreign key, and the three indexes beside SQLite's own.
    Lines foreignKeys;
    // Goes through every expected table, so a second foreign key on any of them would lengthen the
    // list and fail the comparison.
    for (const auto& [table, columns] : expected) {
        db.forEachRow("SELECT * FROM pragma_foreign_key_list(?)", {table}, [&](const Row& row) {
            foreignKeys.push_back(table + "." + row.requiredText("from") + " -> " +
                                  row.requiredText("table") + "." + row.requiredText("to") +
                                  " update " + row.requiredText("on_update") + " delete " +
                                  row.requiredText("on_delete"));
        });
    }
    // NO ACTION is what SQLite reports when no ON UPDATE rule is declared; createAttachments gives
    // only the CASCADE.
    EXPECT_EQ(foreignKeys, Lines{"content_attachments.contentItemId -> content_items.id update "
                                 "NO ACTION delete CASCADE"});
    Lines indexes;
    for (const auto& [table, columns] : expected) {
        // Origin 'c' marks indexes made by CREATE INDEX. The filter leaves out those SQLite builds
        // for the primary keys.
        db.forEachRow("SELECT * FROM pragma_index_list(?) WHERE origin = 'c'", {table},
                      [&](const Row& row) {
                          indexes.push_back(table + " " + row.requiredText("name") + " unique " +
                                            row.requiredText("unique") + " partial " +
                                            row.requiredText("partial"));
                      });
    }
    // Sorted so that the comparison does not depend on the order in which SQLite lists a table's
    // indexes.
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (Lines{"content_attachments idx_attachments_content_item unique 0 partial 0",
                              "content_attachments idx_attachments_status unique 0 partial 0",
                              "space_folders idx_space_folders_folder unique 1 partial 0"}));
    EXPECT_EQ(
        query(db, "SELECT name AS line FROM pragma_index_info('idx_attachments_content_item')"),
        Lines{"contentItemId"});
    EXPECT_EQ(query(db, "SELECT name AS line FROM pragma_index_info('idx_attachments_status')"),
              Lines{"downloadStatus"});

    EXPECT_EQ(appliedMigrations(db), kAllMigrations);
    // The migrator's own table was left out of the map above, so its shape is checked separately.
    EXPECT_EQ(tableInfo(db, "schema_migrations"), Lines{"identifier TEXT 1 - 1"});
    // WAL mode is recorded in the database file itself, so it still holds for a connection opened
    // after the store has closed.
    EXPECT_EQ(db.fetchValue("PRAGMA journal_mode"), platform::DatabaseValue("wal"));
}

// The comparison is on the SQL text of the whole schema, so a table, index or column added,
// dropped or rewritten by the second opening would show.
TEST_F(StoreSchemaTest, ReopeningRunsNoMigrationAndChangesNoTable) {
    Lines before;
    {
        SQLiteLocalStore store(path);
        // One row of data, so that the end of the test can also tell that the second opening kept
        // the contents.
        store.markDirty("/w/a.md", "modified");
    }
    {
        auto db = inspect();
        before = schemaText(db);
    }
    SQLiteLocalStore again(path);
    auto db = inspect();
    EXPECT_EQ(schemaText(db), before);
    EXPECT_EQ(appliedMigrations(db), kAllMigrations);
    EXPECT_EQ(again.fetchDirtyFiles().size(), 1u);
}

// The file is first built complete and then taken back: the objects of v4 to v7 are removed along
// with their rows in schema_migrations. The rows of v8 to v14 stay, so the store has to find the
// missing migrations by their identifiers and not by the highest number recorded.
TEST_F(StoreSchemaTest, AFileWithThreeMigrationsGainsTheRestAndKeepsItsRows) {
    { SQLiteLocalStore store(path); }
    {
        auto db = inspect();
        // Objects and records must be undone together. With the title column left in place, v7's
        // ALTER TABLE would fail on a duplicate column; with a record left in place, its table
        // would stay missing. The member row leaves out user_id, and is_active takes its default
        // of 1.
        db.executeScript(
            "DROP TABLE deleted_content; DROP TABLE capabilities; DROP TABLE own_versions;"
            "ALTER TABLE members DROP COLUMN title;"
            "DELETE FROM schema_migrations WHERE identifier IN ('v4_delete_tracking', "
            "'v5_capabilities', 'v6_own_versions', 'v7_member_title');"
            "INSERT INTO dirty_files VALUES ('/w/kept.md', 'created', "
            "'2024-01-02T03:04:05.678Z');"
            "INSERT INTO members (id, org_id, username, role, scope_code) VALUES "
            "('00000000-0000-4000-8000-000000000007', '00000000-0000-4000-8000-000000000001', "
            "'ada', 'owner', 'ADA');");
    }
    SQLiteLocalStore store(path);
    auto db = inspect();
    EXPECT_EQ(appliedMigrations(db), kAllMigrations);
    EXPECT_EQ(tableInfo(db, "deleted_content").size(), 4u);
    EXPECT_EQ(tableInfo(db, "capabilities").size(), 9u);
    EXPECT_EQ(tableInfo(db, "own_versions").size(), 3u);
    // An assertion that ends the test, since the next line reads the first element.
    ASSERT_EQ(store.fetchDirtyFiles().size(), 1u);
    EXPECT_EQ(store.fetchDirtyFiles()[0].path, "/w/kept.md");
    // The member was inserted without a user id, so it is looked up with no known user. That finds
    // it because it is the organisation's one stored row.
    auto member = store.fetchCurrentMember(
        *platform::Uuid::parse("00000000-0000-4000-8000-000000000001"), std::nullopt);
    ASSERT_TRUE(member);
    EXPECT_EQ(member->username, "ada");
    // ALTER TABLE ADD COLUMN gives existing rows NULL, which reads back as no title.
    EXPECT_EQ(member->title, std::nullopt);
}

// Earlier versions kept the records of a space's former types beside its
// current one; a space keeps the record written last, the folder its files
// went to.
TEST_F(StoreSchemaTest, ASpaceKeepsOnlyItsFolderRecordWrittenLast) {
    // The organisation ids hold digits alone, so their text is the same in upper and lower case
    // and the raw inserts match the store's lookups. The space ids contain letters and are
    // compared in lower case below.
    const std::string org = "00000000-0000-4000-8000-000000000001";
    const std::string other = "00000000-0000-4000-8000-000000000002";
    const std::string changed = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string back = "bbbbbbbb-0000-4000-8000-000000000002";
    const std::string plain = "cccccccc-0000-4000-8000-000000000003";
    { SQLiteLocalStore store(path); }
    {
        auto db = inspect();
        // Inserts directly, so that two records for one space can be set up. The table accepts
        // this because its primary key includes the space type.
        auto record = [&](const std::string& orgId, const std::string& type, const std::string& id,
                          const std::string& folder) {
            db.execute(
                "INSERT INTO space_folders (org_id, space_type, space_id, space_name, folder) "
                "VALUES (?, ?, ?, 'Research', ?)",
                {orgId, type, id, folder});
        };
        // The six rows get rising rowids, here 1 to 6. The space "changed" has rows 1 and 3 in
        // this organisation, so 3 (project) stays; "back" has rows 2 and 4, so 4 (unit) stays. Row
        // 6 is the same space id under another organisation, which forms its own group and is
        // kept. The type and folder pairs all differ within an organisation, as the unique index
        // demands.
        record(org, "unit", changed, "research");
        record(org, "project", back, "design");
        record(org, "project", changed, "research");
        record(org, "unit", back, "design");
        record(org, "unit", plain, "plain");
        record(other, "team", changed, "research");
        // The first opening already ran v12 on an empty table. Forgetting that one record makes
        // the next opening run it again, now with rows to thin out.
        db.execute("DELETE FROM schema_migrations WHERE identifier = ?",
                   {"v12_one_space_folder_record"});
    }
    SQLiteLocalStore store(path);
    auto folders = [&](const std::string& orgId) {
        Lines lines;
        for (const SpaceFolderRecord& record :
             store.fetchSpaceFolders(*platform::Uuid::parse(orgId)))
            lines.push_back(record.spaceType + " " + record.spaceId.lower() + " " + record.folder);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    EXPECT_EQ(folders(org), (Lines{"project " + changed + " research", "unit " + back + " design",
                                   "unit " + plain + " plain"}));
    EXPECT_EQ(folders(other), Lines{"team " + changed + " research"});
}

// The record in schema_migrations decides, not the presence of the table: a table dropped by hand
// stays gone after the store is opened again.
TEST_F(StoreSchemaTest, ARecordedMigrationIsNeverRunAgain) {
    { SQLiteLocalStore store(path); }
    { inspect().executeScript("DROP TABLE capabilities"); }
    SQLiteLocalStore store(path);
    auto db = inspect();
    EXPECT_TRUE(tableInfo(db, "capabilities").empty());
}

// SQLITE_NOTADB is the code 26 of the test's name. The file must have contents that are not a
// database header, because SQLite takes an empty file as a new database.
TEST_F(StoreSchemaTest, ANonDatabaseFileFailsWithCode26AndIsLeftAlone) {
    const std::string bytes = "this is a note, not a database\n" + std::string(2000, 'n');
    tessaline::testsupport::writeFile(path, bytes);
    EXPECT_EQ(errorCodeOf([&] { SQLiteLocalStore store(path); }), SQLITE_NOTADB);
    // The bytes must be unchanged, and no write-ahead log may appear beside them.
    EXPECT_EQ(tessaline::testsupport::readFile(path), bytes);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

// A regular file stands where a parent folder is needed. The expected type is the filesystem error
// of making the folder, not a DatabaseError, so the failure comes before SQLite is asked to open
// anything.
TEST_F(StoreSchemaTest, AFolderThatCannotBeMadeFailsBeforeAnyFile) {
    tessaline::testsupport::writeFile(dir / "blocker", "a file where a folder should be");
    auto blocked = (dir / "blocker" / "Tessaline" / ".state.db").string();
    EXPECT_THROW(SQLiteLocalStore store(blocked), std::filesystem::filesystem_error);
}

TEST_F(StoreSchemaTest, TheStoreIsTheOwnersAloneWhateverTheUmask) {
    // Under this umask a newly made SQLite file would normally be readable by others, so the 0600
    // found below has to come from the store. The umask belongs to the whole process and is put
    // back at the end; the checks in between are EXPECTs, so a failed one still gets there.
    const mode_t previous = ::umask(022);
    // Masks off the file type and keeps the permission bits with setuid, setgid and sticky. The
    // status starts zeroed, so a failed stat gives mode 0 instead of an undefined value.
    auto modeOf = [](const std::string& file) {
        struct stat status {};
        EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
        return status.st_mode & 07777;
    };
    {
        SQLiteLocalStore store(path);
        // The -wal and -shm files are there while the database is in use and are normally removed
        // when its last connection closes, so they are checked while the store is still open.
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
    }
    // A store written before its files were kept private.
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        // Opening an existing file has to tighten its mode too, not just the creation of a new
        // one.
        SQLiteLocalStore store(path);
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
    }
    ::umask(previous);
}

// Uses raw SQL in place of the store's operations, so that the defaults and the foreign key are
// seen to come from the schema itself.
TEST_F(StoreSchemaTest, SchemaDefaultsAndTheCascade) {
    SQLiteLocalStore store(path);
    auto db = inspect();
    db.executeScript(
        "INSERT INTO content_items (id, content_id, type_key, title, space_type, space_id, "
        "version) VALUES ('I', 'C', 't', 'T', 'unit', 'S', 1);"
        "INSERT INTO content_attachments (id, contentItemId, filename, storagePath, syncedAt) "
        "VALUES ('A', 'I', 'f', 'p', 'now');"
        "INSERT INTO onboarding_state (member_id, role) VALUES ('M', 'owner');");
    EXPECT_EQ(query(db, "SELECT downloadStatus AS line FROM content_attachments"),
              Lines{"pending"});
    // The three counters are joined to the status as text, so "pending" followed by 0, 0 and 0
    // reads "pending000".
    EXPECT_EQ(query(db,
                    "SELECT status || steps_completed || steps_total || "
                    "post_onboarding_interactions AS line FROM onboarding_state"),
              Lines{"pending000"});
    // SQLite enforces foreign keys per connection, and normally only after they are switched on.
    // This insert and the cascade below show that they are in force on a connection opened by
    // inspect. The expected value is the extended code, which tells this failure from other
    // constraint errors.
    EXPECT_EQ(errorCodeOf([&] {
                  db.executeScript(
                      "INSERT INTO content_attachments (id, contentItemId, filename, "
                      "storagePath, syncedAt) VALUES ('B', 'nobody', 'f', 'p', 'now')");
              }),
              SQLITE_CONSTRAINT_FOREIGNKEY);
    // The refused insert left nothing, so attachment A is the one row present and a count of zero
    // shows that the cascade removed it.
    db.executeScript("DELETE FROM content_items WHERE id = 'I'");
    EXPECT_EQ(db.fetchValue("SELECT count(*) FROM content_attachments"),
              platform::DatabaseValue(0));
}

}  // namespace
}  // namespace tessaline::core
