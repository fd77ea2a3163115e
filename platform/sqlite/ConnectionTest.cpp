/*
 * Checks Connection against real SQLite in memory: its quoting and foreign key rules, the errors
 * it reports, binding and reading values, transactions, and the reuse of cached statements.
 * GoogleTest builds a new fixture for each test, so each starts with an empty database and creates
 * its own tables. Failures are compared by SQLite result code, mostly through errorCodeOf.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/DatabaseError.h"
#include "testing/support/ErrorCodeOf.h"

namespace tessaline::platform {
namespace {

using testsupport::errorCodeOf;

using std::chrono::milliseconds;

class ConnectionTest : public ::testing::Test {
  protected:
    // Memory mode replaces the empty path with ":memory:", and a timeout of zero means no waiting
    // for locks.
    Connection connection{"", OpenMode::memory, milliseconds{0}};
};

TEST_F(ConnectionTest, RejectsDoubleQuotedStringLiterals) {
    connection.executeScript("CREATE TABLE t (a TEXT)");
    // Caught by hand because the message matters as well: it must show that the quoted text was
    // looked up as a column.
    try {
        connection.execute("INSERT INTO t (a) VALUES (\"not a column\")");
        FAIL() << "a double-quoted literal was taken as text";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_ERROR);
        EXPECT_NE(std::string(error.what()).find("no such column: not a column"), std::string::npos)
            << error.what();
    }
    // SQLite has separate switches for double quotes in schema statements and in other statements.
    // The INSERT above covers one, this index the other.
    EXPECT_EQ(errorCodeOf([&] { connection.executeScript("CREATE INDEX i ON t(\"missing\")"); }),
              SQLITE_ERROR);
}

TEST_F(ConnectionTest, EnforcesForeignKeysWithExtendedCodes) {
    connection.executeScript(
        "CREATE TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE child (id TEXT PRIMARY KEY, parent TEXT NOT NULL REFERENCES parent(id));");
    // No parent "p" exists. Without extended codes, this failure and the next would both read as
    // plain SQLITE_CONSTRAINT.
    EXPECT_EQ(errorCodeOf([&] {
                  connection.execute("INSERT INTO child VALUES (?, ?)", {"c", "p"});
              }),
              SQLITE_CONSTRAINT_FOREIGNKEY);
    // The same text as before, so this also reuses a cached statement whose last run failed.
    EXPECT_EQ(errorCodeOf([&] {
                  connection.execute("INSERT INTO child VALUES (?, ?)", {"c", nullptr});
              }),
              SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(ConnectionTest, ErrorCarriesStatementButNeverBoundValues) {
    connection.executeScript("CREATE TABLE t (a TEXT NOT NULL UNIQUE)");
    connection.execute("INSERT INTO t (a) VALUES (?)", {"secret body"});
    try {
        // The repeated value breaks the UNIQUE rule. The error may show the SQL with its
        // placeholder, but not the text bound to it.
        connection.execute("INSERT INTO t (a) VALUES (?)", {"secret body"});
        FAIL();
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.extendedResultCode(), SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_EQ(error.sql(), "INSERT INTO t (a) VALUES (?)");
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    }
}

TEST_F(ConnectionTest, BindsEveryKindAndChecksArgumentCount) {
    // Columns without a type convert nothing, so each value is stored in the kind it was bound as.
    connection.executeScript("CREATE TABLE t (a, b, c, d)");
    // 1 << 40 is 1099511627776, too large for 32 bits, so a narrowing bind would show. The quote
    // and DROP TABLE must arrive as plain text.
    connection.execute(
        "INSERT INTO t VALUES (?, ?, ?, ?)",
        {std::int64_t{1} << 40, 2.5, "x'); DROP TABLE t; --", std::optional<std::string>()});
    std::vector<DatabaseValue> seen;
    connection.forEachRow("SELECT * FROM t", {}, [&](const Row& row) {
        for (const char* column : {"a", "b", "c", "d"})
            seen.push_back(row.value(column));
    });
    // One row of four columns gives four values. ASSERT ends the test here on a mismatch, before
    // the indexing below.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], DatabaseValue(std::int64_t{1} << 40));
    EXPECT_EQ(seen[1], DatabaseValue(2.5));
    EXPECT_EQ(seen[2], DatabaseValue("x'); DROP TABLE t; --"));
    EXPECT_TRUE(seen[3].isNull());

    // One argument for two placeholders is refused.
    EXPECT_EQ(errorCodeOf([&] { connection.execute("SELECT ?, ?", {1}); }), SQLITE_MISUSE);
    // Unlike executeScript, execute takes a single statement, so text after the first is an error.
    EXPECT_EQ(errorCodeOf([&] { connection.execute("SELECT 1; SELECT 2"); }), SQLITE_MISUSE);
}

TEST_F(ConnectionTest, RowReadsByNameWithRequiredAndOptionalFields) {
    connection.executeScript("CREATE TABLE t (a TEXT, b INTEGER); INSERT INTO t VALUES (NULL, 7)");
    connection.forEachRow("SELECT * FROM t", {}, [&](const Row& row) {
        EXPECT_EQ(row.text("a"), std::nullopt);
        // An optional read gives nullopt for an unknown column just as for NULL; the required
        // reads below throw in both cases.
        EXPECT_EQ(row.text("missing"), std::nullopt);
        EXPECT_EQ(row.integer("b"), 7);
        EXPECT_EQ(row.requiredText("b"), "7");  // SQLite's own conversion
        EXPECT_THROW(row.requiredText("a"), RowDecodingError);
        EXPECT_THROW(row.requiredInteger("missing"), RowDecodingError);
    });
}

TEST_F(ConnectionTest, TransactionCommitsOrRollsBackAsAWhole) {
    connection.executeScript("CREATE TABLE t (a INTEGER PRIMARY KEY)");
    connection.transaction(TransactionKind::immediate,
                           [&] { connection.execute("INSERT INTO t VALUES (?)", {1}); });
    // Rows 2 to 10 go in, then the second 1 breaks the primary key. SQLite by itself undoes only
    // that last insert, so the nine before it vanish only through the rollback.
    EXPECT_THROW(connection.transaction(TransactionKind::immediate,
                                        [&] {
                                            for (int i = 2; i <= 10; ++i) {
                                                connection.execute("INSERT INTO t VALUES (?)", {i});
                                            }
                                            connection.execute("INSERT INTO t VALUES (?)", {1});
                                        }),
                 DatabaseError);
    EXPECT_FALSE(connection.isInTransaction());
    // Just the row committed by the first transaction is left.
    EXPECT_EQ(connection.fetchValue("SELECT count(*) FROM t"), DatabaseValue(1));
}

TEST_F(ConnectionTest, AHalfReadStatementIsResetForTheNextUse) {
    connection.executeScript("CREATE TABLE t (a); INSERT INTO t VALUES (1), (2), (3)");
    struct Stop {};
    // Stop is thrown at the first of three rows, leaving the statement in mid-read. It is no
    // DatabaseError, so it also shows that a callback's own exception gets through.
    EXPECT_THROW(connection.forEachRow("SELECT a FROM t", {}, [](const Row&) { throw Stop{}; }),
                 Stop);
    int rows = 0;
    // The same text finds the same cached statement. Had it kept its place, only the rows 2 and 3
    // would be counted.
    connection.forEachRow("SELECT a FROM t", {}, [&](const Row&) { ++rows; });
    EXPECT_EQ(rows, 3);
}

}  // namespace
}  // namespace tessaline::platform
