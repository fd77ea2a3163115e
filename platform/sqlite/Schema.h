#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// "name" with inner double quotes doubled.
std::string quoteIdentifier(std::string_view identifier);
// 'text' with inner single quotes doubled.
std::string quoteText(std::string_view text);

// One column of a CREATE TABLE: name, type, then PRIMARY KEY, NOT NULL,
// DEFAULT and REFERENCES, in that order, where present.
class ColumnDefinition {
  public:
    ColumnDefinition(std::string name, std::string type);

    ColumnDefinition& primaryKey();
    ColumnDefinition& notNull();
    ColumnDefinition& defaults(std::int64_t value);
    ColumnDefinition& defaults(std::string_view text);
    // REFERENCES "table"("column") with an optional ON DELETE action such as
    // "CASCADE".
    ColumnDefinition& references(std::string table, std::string column,
                                 std::optional<std::string> onDelete = std::nullopt);

    std::string sql() const;

  private:
    std::string name_;
    std::string type_;
    bool primaryKey_ = false;
    bool notNull_ = false;
    std::optional<std::string> defaultLiteral_;
    std::optional<std::string> references_;
};

// A plain CREATE TABLE statement (no IF NOT EXISTS), identifiers quoted, and
// a composite primary key as a table constraint after the columns.
class TableDefinition {
  public:
    explicit TableDefinition(std::string name);

    ColumnDefinition& column(std::string name, std::string type);
    TableDefinition& primaryKey(std::vector<std::string> columns);

    std::string sql() const;

  private:
    std::string name_;
    std::deque<ColumnDefinition> columns_;  // deque: references stay valid
    std::vector<std::string> primaryKey_;
};

// A plain CREATE INDEX statement.
std::string createIndexSql(std::string_view index, std::string_view table,
                           const std::vector<std::string>& columns);

}  // namespace tessaline::platform
