/*
 * Brings a database's schema up to date by running the registered migrations whose identifiers its
 * table does not hold yet. migrate() keeps the writer for the whole run, reads the applied list
 * once, and gives each remaining migration a transaction that also records it. Registration has to
 * come first, and its order is the order of execution.
 */
#include "platform/sqlite/Migrator.h"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "platform/sqlite/DatabaseError.h"

namespace tessaline::platform {

void Migrator::registerMigration(std::string identifier, std::function<void(Connection&)> migrate) {
    auto same = [&](const Migration& m) { return m.identifier == identifier; };
    // Checked before the push, so a rejected identifier leaves the list unchanged.
    if (std::any_of(migrations_.begin(), migrations_.end(), same)) {
        throw std::logic_error("migration registered twice: " + identifier);
    }
    migrations_.push_back({std::move(identifier), std::move(migrate)});
}

std::vector<std::string> Migrator::appliedIdentifiers(Connection& connection) {
    std::vector<std::string> identifiers;
    connection.forEachRow(
        std::string("SELECT identifier FROM ") + kTableName, {},
        [&](const Row& row) { identifiers.push_back(row.requiredText("identifier")); });
    return identifiers;
}

bool Migrator::isRecorded(Connection& connection, const std::string& identifier) {
    // The query selects the constant 1, so a NULL result can only mean that no row matched.
    return !connection
                .fetchValue(std::string("SELECT 1 FROM ") + kTableName + " WHERE identifier = ?",
                            {identifier})
                .isNull();
}

void Migrator::migrate(Database& database) const {
    database.barrierWrite([&](Connection& connection) {
        connection.executeScript(std::string("CREATE TABLE IF NOT EXISTS ") + kTableName +
                                 " (identifier TEXT NOT NULL PRIMARY KEY)");
        auto applied = appliedIdentifiers(connection);
        for (const Migration& migration : migrations_) {
            // Only a shortcut that spares a transaction; the check under the write lock decides.
            if (std::find(applied.begin(), applied.end(), migration.identifier) != applied.end()) {
                continue;
            }
            connection.executeScript("PRAGMA foreign_keys = OFF");
            try {
                connection.transaction(TransactionKind::immediate, [&] {
                    // Another process on the same file (the program's MCP
                    // mode) may have applied it since the list was read; the
                    // write lock now held makes this answer final.
                    if (isRecorded(connection, migration.identifier))
                        return;
                    migration.migrate(connection);
                    connection.execute(
                        std::string("INSERT INTO ") + kTableName + " (identifier) VALUES (?)",
                        {migration.identifier});
                    bool violation = false;
                    connection.forEachRow("PRAGMA foreign_key_check", {},
                                          [&](const Row&) { violation = true; });
                    if (violation) {
                        // Thrown inside the transaction, so the migration and its record are
                        // rolled back together.
                        throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                            "FOREIGN KEY constraint failed",
                                            "PRAGMA foreign_key_check");
                    }
                });
            } catch (...) {
                // The connection outlives this call, and later writes rely on enforcement.
                connection.executeScript("PRAGMA foreign_keys = ON");
                throw;
            }
            connection.executeScript("PRAGMA foreign_keys = ON");
        }
    });
}

}  // namespace tessaline::platform
