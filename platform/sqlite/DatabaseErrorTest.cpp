/*
 * Checks the text DatabaseError builds with message and statement present or absent, and that the
 * extended code survives beside the primary one.
 */
#include <gtest/gtest.h>

#include "platform/sqlite/DatabaseError.h"

namespace tessaline::platform {
namespace {

TEST(DatabaseErrorTest, TextNamesCodeMessageAndTrimmedStatement) {
    struct Case {
        int code;
        std::optional<std::string> message;
        std::optional<std::string> sql;
        std::string text;
    };
    // The third case has white space and a semicolon around its statement, and the expected text
    // has neither.
    const Case cases[] = {
        {5, std::nullopt, std::nullopt, "SQLite error 5"},
        {1, "could not activate WAL Mode at path: /a/b.db", std::nullopt,
         "SQLite error 1: could not activate WAL Mode at path: /a/b.db"},
        {787, "FOREIGN KEY constraint failed", "\n  INSERT INTO t VALUES (?);\n ",
         "SQLite error 787: FOREIGN KEY constraint failed - while executing `INSERT INTO t "
         "VALUES (?)`"},
        {26, std::nullopt, "PRAGMA journal_mode = WAL",
         "SQLite error 26 - while executing `PRAGMA journal_mode = WAL`"},
    };
    for (const auto& c : cases) {
        DatabaseError error(c.code, c.message, c.sql);
        EXPECT_EQ(error.what(), c.text);
        EXPECT_EQ(error.extendedResultCode(), c.code);
    }
    // 787 is 3 * 256 + 19, so masking the low byte leaves 19, the primary constraint code.
    EXPECT_EQ(DatabaseError(787, std::nullopt).resultCode(), 19);
}

}  // namespace
}  // namespace tessaline::platform
