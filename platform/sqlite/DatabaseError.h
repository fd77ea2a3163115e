#pragma once

#include <sys/types.h>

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

// An owner-only database whose folder lies on a file system that reports the
// files the program makes there under an owner the private-file rule refuses
// (neither the member nor the folder's owner): every file there is refused, a
// fresh one too, so none is at fault and none is to be moved aside.
class FileSystemOwnerError : public DatabaseError {
  public:
    FileSystemOwnerError(std::string folder, uid_t reportedOwner, uid_t folderOwner);

    const std::string& folder() const { return folder_; }
    // The owner the file system gives a file made in the folder.
    uid_t reportedOwner() const { return reportedOwner_; }

  private:
    std::string folder_;
    uid_t reportedOwner_;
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
