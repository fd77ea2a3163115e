#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sqlite/DatabaseValue.h"
#include "platform/sqlite/Statement.h"

struct sqlite3;

namespace tessaline::platform {

enum class OpenMode {
    readWrite,  // the file is created when missing
    readOnly,
    // Opened for writing but refuses to write (query_only): it can open a
    // write-ahead-log database whose log does not exist yet, and creates none
    // of it that a closing connection would have to check point.
    queryOnly,
    memory,  // a private in-memory database
};

enum class TransactionKind { deferred, immediate };

// Whether the database may be reached through a symbolic link. SQLite refuses
// a link anywhere on the path then, so a caller that refuses passes a path
// whose folders are already resolved.
enum class LinkRule { follow, refuse };

// One SQLite connection. Every connection enforces foreign keys, reports
// extended result codes and rejects double-quoted string literals, so a
// misspelt column name in double quotes is an error instead of a text.
//
// A connection is used by one thread at a time; the databases in
// Database.h hand connections out under that rule.
class Connection {
  public:
    // Throws DatabaseError when the file cannot be opened.
    Connection(const std::string& path, OpenMode mode, std::chrono::milliseconds busyTimeout,
               LinkRule links = LinkRule::follow);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return connection_; }

    // Runs SQL text of one or more statements that take no arguments.
    void executeScript(std::string_view sql);
    // Runs one statement with bound arguments; the statement is prepared once
    // and kept for the life of the connection.
    void execute(std::string_view sql, const StatementArguments& arguments = {});
    // Runs one statement with bound arguments, prepared for this call only:
    // for texts that vary from call to call, such as IN lists.
    void executeOnce(std::string_view sql, const StatementArguments& arguments);
    // A statement prepared once per connection, reset and ready to bind.
    Statement& cachedStatement(std::string_view sql);

    // Calls `onRow` for each row of a statement with bound arguments.
    void forEachRow(std::string_view sql, const StatementArguments& arguments,
                    const std::function<void(const Row&)>& onRow);
    // The first column of the first row, or nothing when there is no row.
    DatabaseValue fetchValue(std::string_view sql, const StatementArguments& arguments = {});

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool isInTransaction() const;

    // Runs the body in a transaction: committed when it returns, rolled back
    // when it throws (the exception then propagates unchanged).
    void transaction(TransactionKind kind, const std::function<void()>& body);

  private:
    std::string path_;
    sqlite3* connection_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

// Resets a statement when the scope ends, also on exceptions, so no
// half-read statement keeps a read transaction alive.
class StatementScope {
  public:
    explicit StatementScope(Statement& statement) : statement_(statement) {}
    ~StatementScope() { statement_.reset(); }
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;

  private:
    Statement& statement_;
};

}  // namespace tessaline::platform
