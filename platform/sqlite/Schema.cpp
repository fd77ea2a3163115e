/*
 * Turns table, column and index descriptions into SQL text. Callers add columns to a
 * TableDefinition and chain clauses on the returned ColumnDefinition; nothing is rendered until
 * sql() is called, except that defaults and references are stored already quoted. Identifiers and
 * text literals go through one quoting routine, which differs only in the quote character.
 */
#include "platform/sqlite/Schema.h"

namespace tessaline::platform {
namespace {

std::string quoted(std::string_view text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        // Doubling the quote keeps it inside the literal: it's becomes 'it''s'.
        if (c == quote)
            out += quote;
        out += c;
    }
    out += quote;
    return out;
}

std::string quotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out += ", ";
        out += quoteIdentifier(name);
    }
    return out;
}

}  // namespace

std::string quoteIdentifier(std::string_view identifier) {
    return quoted(identifier, '"');
}
std::string quoteText(std::string_view text) {
    return quoted(text, '\'');
}

ColumnDefinition::ColumnDefinition(std::string name, std::string type)
    : name_(std::move(name)), type_(std::move(type)) {}

ColumnDefinition& ColumnDefinition::primaryKey() {
    primaryKey_ = true;
    return *this;
}

ColumnDefinition& ColumnDefinition::notNull() {
    notNull_ = true;
    return *this;
}

ColumnDefinition& ColumnDefinition::defaults(std::int64_t value) {
    // A number is stored bare, while the text overload stores a quoted literal; both fill the same
    // field, so the last call wins.
    defaultLiteral_ = std::to_string(value);
    return *this;
}

ColumnDefinition& ColumnDefinition::defaults(std::string_view text) {
    defaultLiteral_ = quoteText(text);
    return *this;
}

ColumnDefinition& ColumnDefinition::references(std::string table, std::string column,
                                               std::optional<std::string> onDelete) {
    references_ = quoteIdentifier(table) + "(" + quoteIdentifier(column) + ")";
    // The action is SQL keywords, not an identifier, so it is appended as given and must be valid
    // after ON DELETE.
    if (onDelete)
        *references_ += " ON DELETE " + *onDelete;
    return *this;
}

std::string ColumnDefinition::sql() const {
    std::string out = quoteIdentifier(name_) + " " + type_;
    // The clause order is fixed here, whatever the order of the setter calls.
    if (primaryKey_)
        out += " PRIMARY KEY";
    if (notNull_)
        out += " NOT NULL";
    if (defaultLiteral_)
        out += " DEFAULT " + *defaultLiteral_;
    if (references_)
        out += " REFERENCES " + *references_;
    return out;
}

TableDefinition::TableDefinition(std::string name) : name_(std::move(name)) {}

ColumnDefinition& TableDefinition::column(std::string name, std::string type) {
    // The reference points into this table's own list, so clauses can be chained on it, but only
    // while the table exists.
    return columns_.emplace_back(std::move(name), std::move(type));
}

TableDefinition& TableDefinition::primaryKey(std::vector<std::string> columns) {
    // Replaces an earlier list. Use this or a column's primaryKey(), not both: SQLite refuses a
    // table with two primary keys.
    primaryKey_ = std::move(columns);
    return *this;
}

std::string TableDefinition::sql() const {
    std::string out = "CREATE TABLE " + quoteIdentifier(name_) + " (";
    // A flag is needed because out already holds the statement's opening, so its emptiness cannot
    // tell the first column.
    bool first = true;
    for (const auto& column : columns_) {
        if (!first)
            out += ", ";
        first = false;
        out += column.sql();
    }
    if (!primaryKey_.empty())
        out += ", PRIMARY KEY (" + quotedList(primaryKey_) + ")";
    out += ")";
    return out;
}

std::string createIndexSql(std::string_view index, std::string_view table,
                           const std::vector<std::string>& columns) {
    return "CREATE INDEX " + quoteIdentifier(index) + " ON " + quoteIdentifier(table) + "(" +
           quotedList(columns) + ")";
}

}  // namespace tessaline::platform
