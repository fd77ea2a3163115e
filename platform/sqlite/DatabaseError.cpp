/*
 * Builds the texts of the database layer's exceptions. Each constructor hands a finished text to
 * std::runtime_error, so what() needs no later work, and describe() is the shared formatter behind
 * DatabaseError's what() and errorDescription(). The two file refusals put their explanation in
 * the message and carry no statement.
 */
#include "platform/sqlite/DatabaseError.h"

#include <sqlite3.h>

#include <string_view>

namespace tessaline::platform {
namespace {

std::string_view trimStatement(std::string_view sql) {
    // Trims both ends only, so "\n  INSERT INTO t VALUES (?);\n " becomes "INSERT INTO t VALUES
    // (?)" while semicolons between statements stay. The result is a view into the argument and
    // must not outlive it.
    constexpr std::string_view kTrimmed = " \t\n\r\f\v;";
    auto first = sql.find_first_not_of(kTrimmed);
    if (first == std::string_view::npos)
        return {};
    auto last = sql.find_last_not_of(kTrimmed);
    return sql.substr(first, last - first + 1);
}

std::string describe(int code, const std::optional<std::string>& message,
                     const std::optional<std::string>& sql) {
    std::string text = "SQLite error " + std::to_string(code);
    if (message)
        text += ": " + *message;
    if (sql) {
        text += " - while executing `";
        text += trimStatement(*sql);
        text += "`";
    }
    return text;
}

}  // namespace

// The base is initialised before the members, so describe() reads message and sql before they are
// moved from.
DatabaseError::DatabaseError(int extendedResultCode, std::optional<std::string> message,
                             std::optional<std::string> sql)
    : std::runtime_error(describe(extendedResultCode, message, sql)),
      extendedResultCode_(extendedResultCode),
      message_(std::move(message)),
      sql_(std::move(sql)) {}

std::string DatabaseError::errorDescription() const {
    return describe(extendedResultCode_, message_, std::nullopt);
}

RefusedDatabaseFileError::RefusedDatabaseFileError(const std::string& path,
                                                   const std::string& problem, bool isLink)
    : DatabaseError(isLink ? SQLITE_CANTOPEN_SYMLINK : SQLITE_CANTOPEN, path + " " + problem) {}

// The message copies folder while the base is built; only afterwards is folder moved into folder_.
FileSystemOwnerError::FileSystemOwnerError(std::string folder, uid_t reportedOwner,
                                           uid_t folderOwner)
    : DatabaseError(SQLITE_CANTOPEN, folder +
                                         " is on a file system that reports the files made "
                                         "there as owned by user " +
                                         std::to_string(reportedOwner) +
                                         " and the folder as owned by user " +
                                         std::to_string(folderOwner)),
      folder_(std::move(folder)),
      reportedOwner_(reportedOwner) {}

RowDecodingError::RowDecodingError(std::string column, const std::string& problem,
                                   const std::string& sql)
    : std::runtime_error("could not read column \"" + column + "\": " + problem +
                         " - while executing `" + std::string(trimStatement(sql)) + "`"),
      column_(std::move(column)) {}

}  // namespace tessaline::platform
