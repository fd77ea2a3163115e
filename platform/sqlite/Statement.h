#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/DatabaseValue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaline::platform {

class Statement;

// The current row of a statement, read by column name. Valid until the
// statement steps again or is reset.
class Row {
  public:
    explicit Row(const Statement& statement) : statement_(&statement) {}

    // The position of a column, or nothing when the row has no such column.
    std::optional<int> columnIndex(std::string_view column) const;

    // Optional reads: a missing column or NULL gives nothing. Other stored
    // values are taken with SQLite's own conversion.
    std::optional<std::string> text(std::string_view column) const;
    std::optional<std::int64_t> integer(std::string_view column) const;
    DatabaseValue value(std::string_view column) const;

    // Required reads: a missing column or NULL fails with RowDecodingError.
    std::string requiredText(std::string_view column) const;
    std::int64_t requiredInteger(std::string_view column) const;

  private:
    int requiredIndex(std::string_view column) const;

    const Statement* statement_;
};

// One prepared statement. Arguments are always bound, never spliced into the
// SQL text; the number of arguments must match the statement's parameters.
class Statement {
  public:
    Statement(sqlite3* connection, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Resets the statement and binds the arguments in order. Texts are bound
    // without a copy: the arguments must outlive the steps that follow.
    void bind(const StatementArguments& arguments);
    // Steps once; true when a row is available.
    bool step();
    // Binds, then steps until done, then resets.
    void execute(const StatementArguments& arguments = {});
    // Rewinds and forgets the bound values.
    void reset();

    Row row() const { return Row(*this); }
    int columnCount() const { return static_cast<int>(columnNames_.size()); }
    const std::vector<std::string>& columnNames() const { return columnNames_; }
    const std::string& sql() const { return sql_; }
    sqlite3_stmt* handle() const { return statement_; }

  private:
    [[noreturn]] void fail() const;

    sqlite3* connection_;
    sqlite3_stmt* statement_ = nullptr;
    std::string sql_;
    std::vector<std::string> columnNames_;
};

}  // namespace tessaline::platform
