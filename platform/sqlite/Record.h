#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/DatabaseValue.h"

namespace tessaline::platform {

// The table of a row record: its name, its columns in declaration order and
// its primary-key columns, with the statements of the save rule built once.
class RecordTable {
  public:
    RecordTable(std::string name, std::vector<std::string> columns,
                std::vector<std::string> keyColumns);

    const std::string& name() const { return name_; }
    const std::vector<std::string>& columns() const { return columns_; }
    const std::vector<std::string>& keyColumns() const { return keyColumns_; }

    // UPDATE OR REPLACE of every non-key column by key; empty when every
    // column is part of the key.
    const std::string& updateSql() const { return updateSql_; }
    // INSERT OR REPLACE of every column.
    const std::string& insertSql() const { return insertSql_; }
    // SELECT * of the whole table, no condition, no order.
    const std::string& selectAllSql() const { return selectAllSql_; }

  private:
    std::string name_;
    std::vector<std::string> columns_;
    std::vector<std::string> keyColumns_;
    std::string updateSql_;
    std::string insertSql_;
    std::string selectAllSql_;
};

// The save rule: update the row with the record's key, every column written
// (NULL for absent values); insert the record when no row was updated. Both
// statements carry OR REPLACE. `values` are the record's columns in order.
void saveRow(Connection& connection, const RecordTable& table, const StatementArguments& values);

// A row record type offers:
//   static const RecordTable& table();
//   StatementArguments databaseValues() const;   // columns in declaration order
//   static Record fromRow(const Row& row);       // by column name
template <typename Record>
void save(Connection& connection, const Record& record) {
    saveRow(connection, Record::table(), record.databaseValues());
}

// Every row of a statement; one row that does not fit fails the whole fetch.
template <typename Record>
std::vector<Record> fetchAll(Connection& connection, std::string_view sql,
                             const StatementArguments& arguments = {}) {
    std::vector<Record> records;
    connection.forEachRow(sql, arguments,
                          [&](const Row& row) { records.push_back(Record::fromRow(row)); });
    return records;
}

// Every row of the record's table.
template <typename Record>
std::vector<Record> fetchAll(Connection& connection) {
    return fetchAll<Record>(connection, Record::table().selectAllSql());
}

// The first row of a statement, or nothing.
template <typename Record>
std::optional<Record> fetchOne(Connection& connection, std::string_view sql,
                               const StatementArguments& arguments = {}) {
    Statement& statement = connection.cachedStatement(sql);
    StatementScope scope(statement);
    statement.bind(arguments);
    if (!statement.step())
        return std::nullopt;
    return Record::fromRow(statement.row());
}

}  // namespace tessaline::platform
