/*
 * Compares the generated CREATE statements with their exact text, then runs a pair of them in an
 * in-memory SQLite database. The text checks fix the clause order and the quoting; the run shows
 * that SQLite reads the composite key as described.
 */
#include <gtest/gtest.h>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Schema.h"

namespace tessaline::platform {
namespace {

TEST(SchemaTest, ColumnClausesComeInFixedOrder) {
    TableDefinition table("child");
    table.column("id", "TEXT").primaryKey().notNull();
    table.column("parentId", "TEXT").notNull().references("parent", "id", "CASCADE");
    // The apostrophe must come out doubled, as 'it''s', or the literal would end after it.
    table.column("status", "TEXT").notNull().defaults("it's");
    table.column("count", "INTEGER").notNull().defaults(std::int64_t{0});
    // With no clauses set, only the name and type are written.
    table.column("note", "TEXT");
    EXPECT_EQ(table.sql(),
              "CREATE TABLE \"child\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"parentId\" TEXT NOT "
              "NULL REFERENCES \"parent\"(\"id\") ON DELETE CASCADE, \"status\" TEXT NOT NULL "
              "DEFAULT 'it''s', \"count\" INTEGER NOT NULL DEFAULT 0, \"note\" TEXT)");
}

TEST(SchemaTest, CompositeKeyAndIndexCreateWhatTheyDescribe) {
    TableDefinition table("pair");
    table.column("a", "TEXT").notNull();
    table.column("b", "TEXT").notNull();
    table.primaryKey({"a", "b"});
    EXPECT_EQ(table.sql(),
              "CREATE TABLE \"pair\" (\"a\" TEXT NOT NULL, \"b\" TEXT NOT NULL, PRIMARY KEY "
              "(\"a\", \"b\"))");
    EXPECT_EQ(createIndexSql("idx_b", "pair", {"b"}), "CREATE INDEX \"idx_b\" ON \"pair\"(\"b\")");

    Connection connection("", OpenMode::memory, std::chrono::milliseconds{0});
    connection.executeScript(table.sql());
    connection.executeScript(createIndexSql("idx_b", "pair", {"b"}));
    std::vector<std::pair<std::string, std::int64_t>> keys;
    // In table_info, pk is a column's position within the primary key, counted from 1, and 0 for a
    // column outside it. The expected 1 and 2 therefore prove both membership and key order.
    connection.forEachRow(
        "SELECT name, pk FROM pragma_table_info('pair')", {}, [&](const Row& row) {
            keys.emplace_back(row.requiredText("name"), row.requiredInteger("pk"));
        });
    EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 1}, {"b", 2}}));
}

}  // namespace
}  // namespace tessaline::platform
