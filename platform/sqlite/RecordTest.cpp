/*
 * Checks the save rule and the typed fetches against an in-memory database. NoteRecord supplies
 * what save, fetchAll and fetchOne ask of a record type, and the fixture creates its table afresh
 * for each test. The tests pin the statement texts, the update in place, and the failure of a
 * fetch whose rows lack a required value.
 */
#include <gtest/gtest.h>

#include "platform/sqlite/DatabaseError.h"
#include "platform/sqlite/Record.h"

namespace tessaline::platform {
namespace {

struct NoteRecord {
    std::string folder;
    std::string name;
    std::optional<std::string> text;
    std::int64_t revision = 0;

    static const RecordTable& table() {
        // A function-local static, so the statements are built on first use and the returned
        // reference stays valid between calls.
        static const RecordTable table("notes", {"folder", "name", "text", "revision"},
                                       {"folder", "name"});
        return table;
    }
    StatementArguments databaseValues() const { return {folder, name, text, revision}; }
    static NoteRecord fromRow(const Row& row) {
        // The order follows the struct's fields, as aggregate initialisation needs. Only text may
        // be NULL or absent; the other reads throw in that case.
        return {row.requiredText("folder"), row.requiredText("name"), row.text("text"),
                row.requiredInteger("revision")};
    }
};

class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The extra column is unknown to the record, so its content shows whether a save updated
        // the row or replaced it.
        connection.executeScript(
            "CREATE TABLE notes (folder TEXT NOT NULL, name TEXT NOT NULL, text TEXT, revision "
            "INTEGER NOT NULL, extra TEXT DEFAULT 'kept', PRIMARY KEY (folder, name))");
    }
    Connection connection{"", OpenMode::memory, std::chrono::milliseconds{0}};
};

TEST_F(RecordTest, SaveRuleStatementsBindByColumnPosition) {
    EXPECT_EQ(NoteRecord::table().updateSql(),
              "UPDATE OR REPLACE \"notes\" SET \"text\" = ?3, \"revision\" = ?4 WHERE \"folder\" "
              "= ?1 AND \"name\" = ?2");
    EXPECT_EQ(NoteRecord::table().insertSql(),
              "INSERT OR REPLACE INTO \"notes\" (\"folder\", \"name\", \"text\", \"revision\") "
              "VALUES (?1, ?2, ?3, ?4)");
}

TEST_F(RecordTest, SaveInsertsThenOverwritesTheWholeRowInPlace) {
    save(connection, NoteRecord{"a", "one", "first", 1});
    save(connection, NoteRecord{"a", "two", "other", 1});
    connection.execute("UPDATE notes SET extra = 'mine' WHERE name = 'one'");
    // The key is not an INTEGER PRIMARY KEY, so the rowid is independent of it. With rowids 1 and
    // 2 in use, a delete and reinsert of the first row would give it 3.
    auto rowid = connection.fetchValue("SELECT rowid FROM notes WHERE name = 'one'");

    save(connection, NoteRecord{"a", "one", std::nullopt, 2});

    auto rows = fetchAll<NoteRecord>(connection);
    ASSERT_EQ(rows.size(), 2u);
    auto one = fetchOne<NoteRecord>(connection, "SELECT * FROM notes WHERE name = ?", {"one"});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, std::nullopt);  // NULL written over the stored text
    EXPECT_EQ(one->revision, 2);
    // Updated in place: same row, columns outside the record untouched.
    EXPECT_EQ(connection.fetchValue("SELECT rowid FROM notes WHERE name = 'one'"), rowid);
    EXPECT_EQ(connection.fetchValue("SELECT extra FROM notes WHERE name = 'one'"),
              DatabaseValue("mine"));
    EXPECT_FALSE(fetchOne<NoteRecord>(connection, "SELECT * FROM notes WHERE name = ?", {"x"}));
}

TEST_F(RecordTest, ARowThatDoesNotFitFailsTheWholeFetch) {
    save(connection, NoteRecord{"a", "one", "text", 1});
    connection.executeScript("INSERT INTO notes (folder, name, revision) VALUES ('a', 'two', 1)");
    // The second row has a NULL text, which the record allows, so both rows fit.
    EXPECT_EQ(fetchAll<NoteRecord>(connection).size(), 2u);
    // The revision column is not selected, so the required read finds no such column.
    EXPECT_THROW(fetchAll<NoteRecord>(connection, "SELECT folder, name, text FROM notes"),
                 RowDecodingError);
    // This table has no NOT NULL constraints and can hold a NULL revision, which notes would
    // refuse.
    connection.executeScript("CREATE TABLE loose (folder, name, text, revision)");
    connection.executeScript("INSERT INTO loose VALUES ('a', 'b', NULL, NULL)");
    EXPECT_THROW(fetchAll<NoteRecord>(connection, "SELECT * FROM loose"), RowDecodingError);
}

}  // namespace
}  // namespace tessaline::platform
