/*
 * Opens an SQLite connection, sets its rules and turns failed SQLite calls into DatabaseError.
 * Scripts are prepared and finalized one statement at a time, while calls with arguments mostly go
 * through cachedStatement, which keeps one Statement for each SQL text. The transaction commands
 * take that same route. Cached statements belong to the handle, so they are dropped before it
 * closes.
 */
#include "platform/sqlite/Connection.h"

#include <sqlite3.h>

#include "platform/sqlite/DatabaseError.h"

namespace tessaline::platform {
namespace {

// SQLite keeps only the latest error of a connection, so this must run before any other call on
// it.
[[noreturn]] void throwConnectionError(sqlite3* connection, std::optional<std::string> sql = {}) {
    throw DatabaseError(sqlite3_extended_errcode(connection), sqlite3_errmsg(connection),
                        std::move(sql));
}

void check(sqlite3* connection, int code) {
    if (code != SQLITE_OK)
        throwConnectionError(connection);
}

}  // namespace

Connection::Connection(const std::string& path, OpenMode mode,
                       std::chrono::milliseconds busyTimeout, LinkRule links)
    : path_(mode == OpenMode::memory ? ":memory:" : path) {
    // NOMUTEX leaves out SQLite's own lock on the connection, hence the rule of one thread at a
    // time.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (links == LinkRule::refuse)
        flags |= SQLITE_OPEN_NOFOLLOW;
    switch (mode) {
        case OpenMode::readWrite:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
            break;
        case OpenMode::readOnly:
            flags |= SQLITE_OPEN_READONLY;
            break;
        case OpenMode::queryOnly:
            // Without the CREATE flag a missing file is an error here, not a new empty database.
            flags |= SQLITE_OPEN_READWRITE;
            break;
        case OpenMode::memory:
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
            break;
    }
    int code = sqlite3_open_v2(path_.c_str(), &connection_, flags, nullptr);
    if (code != SQLITE_OK) {
        // SQLite gives no handle when it cannot allocate one, so the text must come from the code
        // alone.
        if (connection_ == nullptr)
            throw DatabaseError(code, sqlite3_errstr(code));
        // A failed open still leaves a handle to close. Its message is read first, because closing
        // frees it.
        DatabaseError error(sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_));
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
        throw error;
    }
    // The destructor does not run for a constructor that throws, so the handler below has to close
    // the handle itself.
    try {
        check(connection_, sqlite3_extended_result_codes(connection_, 1));
        check(connection_, sqlite3_db_config(connection_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr));
        check(connection_, sqlite3_db_config(connection_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr));
        check(connection_,
              sqlite3_busy_timeout(connection_, static_cast<int>(busyTimeout.count())));
        executeScript("PRAGMA foreign_keys = ON");
        if (mode == OpenMode::queryOnly)
            executeScript("PRAGMA query_only = ON");
    } catch (...) {
        statements_.clear();
        sqlite3_close_v2(connection_);
        connection_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    statements_.clear();  // statements are finalized before the connection closes
    if (connection_ != nullptr)
        sqlite3_close_v2(connection_);
}

void Connection::executeScript(std::string_view sql) {
    const char* cursor = sql.data();
    const char* end = sql.data() + sql.size();
    while (cursor < end) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        // The length is passed because a string_view need not end in a null character. The tail
        // then points just past the first statement.
        int code = sqlite3_prepare_v2(connection_, cursor, static_cast<int>(end - cursor),
                                      &statement, &tail);
        if (tail == nullptr)
            tail = end;  // SQLite leaves the tail unset on some failures
        std::string text(cursor, static_cast<std::size_t>(tail - cursor));
        if (code != SQLITE_OK)
            throwConnectionError(connection_, text);
        // Advancing before the null check matters: a trailing comment yields no statement, and the
        // loop would otherwise never end.
        cursor = tail;
        if (statement == nullptr)
            continue;  // white space or a comment
        // Rows are discarded, but stepping goes on until the statement has run to its end.
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        }
        if (code != SQLITE_DONE) {
            DatabaseError error(sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_),
                                text);
            sqlite3_finalize(statement);
            throw error;
        }
        sqlite3_finalize(statement);
    }
}

Statement& Connection::cachedStatement(std::string_view sql) {
    // The key is the exact text, so a differing space makes a second entry. Code handling the rows
    // of a text must not run that same text again on this connection, as both would share one
    // Statement.
    std::string key(sql);
    auto found = statements_.find(key);
    if (found == statements_.end()) {
        auto statement = std::make_unique<Statement>(connection_, sql);
        found = statements_.emplace(std::move(key), std::move(statement)).first;
    } else {
        found->second->reset();
    }
    return *found->second;
}

void Connection::execute(std::string_view sql, const StatementArguments& arguments) {
    cachedStatement(sql).execute(arguments);
}

void Connection::executeOnce(std::string_view sql, const StatementArguments& arguments) {
    Statement(connection_, sql).execute(arguments);
}

void Connection::forEachRow(std::string_view sql, const StatementArguments& arguments,
                            const std::function<void(const Row&)>& onRow) {
    Statement& statement = cachedStatement(sql);
    // Set up before binding, so the statement is also reset when bind or onRow throws.
    StatementScope scope(statement);
    statement.bind(arguments);
    while (statement.step())
        onRow(statement.row());
}

DatabaseValue Connection::fetchValue(std::string_view sql, const StatementArguments& arguments) {
    Statement& statement = cachedStatement(sql);
    StatementScope scope(statement);
    statement.bind(arguments);
    // The step comes first, so a statement without columns still runs before the empty value is
    // returned.
    if (!statement.step() || statement.columnCount() == 0)
        return {};
    return statement.row().value(statement.columnNames().front());
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(connection_);
}

bool Connection::isInTransaction() const {
    return sqlite3_get_autocommit(connection_) == 0;
}

void Connection::transaction(TransactionKind kind, const std::function<void()>& body) {
    // BEGIN stays outside the try: in a nested call it fails, and the handler below would then
    // roll back the outer transaction.
    execute(kind == TransactionKind::immediate ? "BEGIN IMMEDIATE TRANSACTION"
                                               : "BEGIN DEFERRED TRANSACTION");
    try {
        body();
        // A COMMIT can fail and leave the transaction open, for instance when the database is
        // busy. Inside the try, that case is rolled back too.
        execute("COMMIT TRANSACTION");
    } catch (...) {
        // SQLite may already have rolled back on its own (after a full disk,
        // for instance); a second rollback would only report that.
        if (isInTransaction()) {
            try {
                // A failure here is swallowed so that the caller gets the exception that ended the
                // body.
                execute("ROLLBACK TRANSACTION");
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace tessaline::platform
