#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/error/ErrorDescription.h"

namespace tessaline::platform {

// The one error of the database layer: SQLite's extended result code, its
// message, and the statement that failed. Bound values never appear in it,
// because they may hold a member's content.
//
// Text form: "SQLite error <code>[: <message>][ - while executing `<sql>`]".
class DatabaseError : public std::runtime_error, public DescribedError {
  public:
    DatabaseError(int extendedResultCode, std::optional<std::string> message,
                  std::optional<std::string> sql = std::nullopt);

    int extendedResultCode() const { return extendedResultCode_; }
    // The primary code (the low byte), such as 19 for every constraint error.
    int resultCode() const { return extendedResultCode_ & 0xff; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& sql() const { return sql_; }

    // The text form without the statement, which means nothing to a member.
    std::string errorDescription() const override;

  private:
    int extendedResultCode_;
    std::optional<std::string> message_;
    std::optional<std::string> sql_;
};

// A database file, or one SQLite keeps beside it, that an owner-only database
// refuses to open: a symbolic link, no regular file, another user's file, or
// one with a second name. Whatever it holds, it cannot be used as it stands.
class RefusedDatabaseFileError : public DatabaseError {
  public:
    RefusedDatabaseFileError(const std::string& path, const std::string& problem,
                             bool isLink = false);
};

// A row that does not fit the record it is read into: a column the record
// needs is missing, or holds NULL where a value is required.
class RowDecodingError : public std::runtime_error {
  public:
    RowDecodingError(std::string column, const std::string& problem, const std::string& sql);

    const std::string& column() const { return column_; }

  private:
    std::string column_;
};

}  // namespace tessaline::platform
