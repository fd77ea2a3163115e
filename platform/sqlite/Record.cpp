/*
 * Composes the SQL that saves and reads one table's records, and applies the save rule with it.
 * The RecordTable constructor builds the statements once from the column and key lists, and
 * saveRow runs them with a single argument list, trying the update before the insert. Numbered
 * parameters tie the two together: value i of a record must belong to column i.
 */
#include "platform/sqlite/Record.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "platform/sqlite/DatabaseError.h"
#include "platform/sqlite/Schema.h"

namespace tessaline::platform {

RecordTable::RecordTable(std::string name, std::vector<std::string> columns,
                         std::vector<std::string> keyColumns)
    : name_(std::move(name)), columns_(std::move(columns)), keyColumns_(std::move(keyColumns)) {
    // Without a key the update's condition would be empty, leaving a bare WHERE that SQLite cannot
    // parse.
    if (keyColumns_.empty())
        throw std::logic_error("record table without a key: " + name_);
    // Numbered parameters ?N are the column positions, so the update and the
    // insert bind the same values in the same order.
    auto parameter = [&](const std::string& column) {
        auto position = std::find(columns_.begin(), columns_.end(), column);
        if (position == columns_.end()) {
            throw std::logic_error("key column " + column + " is not a column of " + name_);
        }
        std::string placeholder(1, '?');
        // With the columns folder, name, text, revision, the column text is at offset 2 and
        // becomes ?3, since SQLite numbers parameters from 1.
        placeholder += std::to_string(position - columns_.begin() + 1);
        return placeholder;
    };
    std::string assignments;
    for (const auto& column : columns_) {
        if (std::find(keyColumns_.begin(), keyColumns_.end(), column) != keyColumns_.end()) {
            continue;
        }
        if (!assignments.empty())
            assignments += ", ";
        assignments += quoteIdentifier(column) + " = " + parameter(column);
    }
    std::string condition;
    for (const auto& column : keyColumns_) {
        if (!condition.empty())
            condition += " AND ";
        condition += quoteIdentifier(column) + " = " + parameter(column);
    }
    // When every column is a key column there is nothing to set, so updateSql_ stays empty and
    // saveRow goes straight to the insert.
    if (!assignments.empty()) {
        updateSql_ = "UPDATE OR REPLACE " + quoteIdentifier(name_) + " SET " + assignments +
                     " WHERE " + condition;
    }
    std::string names;
    std::string placeholders;
    for (const auto& column : columns_) {
        if (!names.empty()) {
            names += ", ";
            placeholders += ", ";
        }
        names += quoteIdentifier(column);
        placeholders += parameter(column);
    }
    insertSql_ = "INSERT OR REPLACE INTO " + quoteIdentifier(name_) + " (" + names + ") VALUES (" +
                 placeholders + ")";
    selectAllSql_ = "SELECT * FROM " + quoteIdentifier(name_);
}

void saveRow(Connection& connection, const RecordTable& table, const StatementArguments& values) {
    if (values.size() != table.columns().size()) {
        throw DatabaseError(SQLITE_MISUSE, "record of " + table.name() + " has " +
                                               std::to_string(values.size()) + " values for " +
                                               std::to_string(table.columns().size()) + " columns");
    }
    if (!table.updateSql().empty()) {
        // The update comes first because INSERT OR REPLACE deletes a conflicting row and writes a
        // new one, which would lose the values of columns outside the record.
        connection.execute(table.updateSql(), values);
        if (connection.changes() > 0)
            return;
    }
    connection.execute(table.insertSql(), values);
}

}  // namespace tessaline::platform
