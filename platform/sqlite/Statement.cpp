/*
 * Wraps a prepared SQLite statement and reads its current row by column name. A Statement is
 * compiled in its constructor, then bound, stepped and reset; Row holds only a pointer to it and
 * asks SQLite for values on each read. SQLite failures while preparing, binding or stepping become
 * DatabaseError carrying the SQL, and a required column that is missing or NULL becomes
 * RowDecodingError. Bound texts are not copied, so resetting also drops the bindings.
 */
#include "platform/sqlite/Statement.h"

#include <sqlite3.h>

#include <type_traits>

#include "platform/sqlite/DatabaseError.h"

namespace tessaline::platform {

// ---- Row ----

std::optional<int> Row::columnIndex(std::string_view column) const {
    const auto& names = statement_->columnNames();
    // The comparison is exact, including case, and when two result columns share a name the first
    // one wins.
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == column)
            return static_cast<int>(index);
    }
    return std::nullopt;
}

// Gives the index only when the column exists and is not NULL, so the required reads can fetch
// from it without further checks.
int Row::requiredIndex(std::string_view column) const {
    auto index = columnIndex(column);
    if (!index) {
        throw RowDecodingError(std::string(column), "no such column in the row", statement_->sql());
    }
    if (sqlite3_column_type(statement_->handle(), *index) == SQLITE_NULL) {
        throw RowDecodingError(std::string(column), "NULL where a value is required",
                               statement_->sql());
    }
    return *index;
}

static std::string columnText(sqlite3_stmt* statement, int index) {
    // The text is asked for before its size: the first call may convert the value to UTF-8, and
    // the second then counts the converted bytes. Using that size keeps any zero bytes inside the
    // text.
    const auto* bytes = sqlite3_column_text(statement, index);
    int size = sqlite3_column_bytes(statement, index);
    if (bytes == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::string> Row::text(std::string_view column) const {
    auto index = columnIndex(column);
    if (!index || sqlite3_column_type(statement_->handle(), *index) == SQLITE_NULL) {
        return std::nullopt;
    }
    return columnText(statement_->handle(), *index);
}

std::optional<std::int64_t> Row::integer(std::string_view column) const {
    auto index = columnIndex(column);
    if (!index || sqlite3_column_type(statement_->handle(), *index) == SQLITE_NULL) {
        return std::nullopt;
    }
    // SQLite converts other types here: the text '12abc' reads as 12, 'abc' as 0, and the real 3.7
    // as 3.
    return sqlite3_column_int64(statement_->handle(), *index);
}

DatabaseValue Row::value(std::string_view column) const {
    auto index = columnIndex(column);
    if (!index)
        return {};
    sqlite3_stmt* handle = statement_->handle();
    // The type is asked before the value is read, because SQLite leaves the type undefined after a
    // conversion.
    switch (sqlite3_column_type(handle, *index)) {
        case SQLITE_INTEGER:
            return DatabaseValue(std::int64_t{sqlite3_column_int64(handle, *index)});
        case SQLITE_FLOAT:
            return DatabaseValue(sqlite3_column_double(handle, *index));
        case SQLITE_NULL:
            return {};
        // Text and blobs both end here, and a blob's bytes are returned as text.
        default:
            return DatabaseValue(columnText(handle, *index));
    }
}

std::string Row::requiredText(std::string_view column) const {
    return columnText(statement_->handle(), requiredIndex(column));
}

std::int64_t Row::requiredInteger(std::string_view column) const {
    return sqlite3_column_int64(statement_->handle(), requiredIndex(column));
}

// ---- Statement ----

Statement::Statement(sqlite3* connection, std::string_view sql)
    : connection_(connection), sql_(sql) {
    const char* tail = nullptr;
    // Compiles the member copy, not the argument, so that tail points into sql_ and the remainder
    // can be measured against its end. The persistent flag tells SQLite that the statement will be
    // kept and reused.
    int code = sqlite3_prepare_v3(connection, sql_.data(), static_cast<int>(sql_.size()),
                                  SQLITE_PREPARE_PERSISTENT, &statement_, &tail);
    if (code != SQLITE_OK) {
        throw DatabaseError(sqlite3_extended_errcode(connection), sqlite3_errmsg(connection), sql_);
    }
    // SQLite reports success with no statement for text holding only blanks or comments.
    if (statement_ == nullptr) {
        throw DatabaseError(SQLITE_MISUSE, "empty statement", sql_);
    }
    // Only one statement per Statement: a second one would silently never run.
    std::string_view rest(tail, static_cast<std::size_t>(sql_.data() + sql_.size() - tail));
    // For "SELECT 1; " only a blank remains, which passes; for "SELECT 1; SELECT 2" the rest holds
    // SELECT and is refused. A trailing comment after the semicolon is refused too.
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        // The destructor does not run when a constructor throws, so the handle is released here.
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        throw DatabaseError(SQLITE_MISUSE, "more than one statement", sql_);
    }
    int count = sqlite3_column_count(statement_);
    // Names are copied because SQLite's pointers do not outlast the statement. A statement that
    // returns no rows, such as an INSERT, has no columns and leaves the list empty.
    columnNames_.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        const char* name = sqlite3_column_name(statement_, index);
        columnNames_.emplace_back(name ? name : "");
    }
}

Statement::~Statement() {
    if (statement_ != nullptr)
        sqlite3_finalize(statement_);
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      statement_(other.statement_),
      sql_(std::move(other.sql_)),
      columnNames_(std::move(other.columnNames_)) {
    // Ownership has moved, so the source's destructor must find nothing to finalize.
    other.statement_ = nullptr;
}

void Statement::fail() const {
    // SQLite keeps only the latest error of a connection, so this must run before another call on
    // it.
    throw DatabaseError(sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_), sql_);
}

void Statement::bind(const StatementArguments& arguments) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    reset();
    // This is the highest parameter number, not the count of placeholders: a statement using ?1
    // and ?3 alone expects three arguments.
    int expected = sqlite3_bind_parameter_count(statement_);
    if (expected != static_cast<int>(arguments.size())) {
        throw DatabaseError(SQLITE_MISUSE,
                            "wrong number of statement arguments: expected " +
                                std::to_string(expected) + ", got " +
                                std::to_string(arguments.size()),
                            sql_);
    }
    for (std::size_t position = 0; position < arguments.size(); ++position) {
        // Arguments are counted from 0, SQLite's parameters from 1.
        int index = static_cast<int>(position) + 1;
        int code = std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    return sqlite3_bind_null(statement_, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(statement_, index, value);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(statement_, index, value);
                } else {
                    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text.
                    return sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                               SQLITE_STATIC, SQLITE_UTF8);
                }
            },
            arguments[position].storage());
        if (code != SQLITE_OK)
            fail();
    }
}

bool Statement::step() {
    int code = sqlite3_step(statement_);
    // Other results, including a busy database, are thrown as errors. After the last row the
    // statement is left as it is, and resetting it falls to the caller.
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // The error is read before the reset, which would otherwise replace it.
    DatabaseError error(sqlite3_extended_errcode(connection_), sqlite3_errmsg(connection_), sql_);
    reset();
    throw error;
}

void Statement::execute(const StatementArguments& arguments) {
    bind(arguments);
    // Rows are discarded, but stepping must go on to the end for the statement to finish its work.
    while (step()) {
    }
    reset();
}

void Statement::reset() {
    // The return code only repeats the error of the last step, which step() has already thrown.
    // Rewinding keeps the bindings, so they are cleared separately, before their texts can go
    // away.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

}  // namespace tessaline::platform
