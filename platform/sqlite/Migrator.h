#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Database.h"

namespace tessaline::platform {

// Named schema migrations, each applied once and in registration order. Each
// runs in its own immediate transaction together with the recording of its
// identifier, with foreign keys switched off during the migration and checked
// before the commit. A recorded identifier is never run again, whatever the
// tables look like.
class Migrator {
  public:
    // The table that records applied migrations: one column "identifier".
    static constexpr const char* kTableName = "schema_migrations";

    // Throws std::logic_error when the identifier is registered already.
    void registerMigration(std::string identifier, std::function<void(Connection&)> migrate);

    // Applies the migrations not yet recorded, alone on the writer. A failure
    // rolls back that migration and stops; those committed before it stay.
    void migrate(Database& database) const;

    // The identifiers recorded in the file, in no particular order.
    static std::vector<std::string> appliedIdentifiers(Connection& connection);

  private:
    static bool isRecorded(Connection& connection, const std::string& identifier);

    struct Migration {
        std::string identifier;
        std::function<void(Connection&)> migrate;
    };
    std::vector<Migration> migrations_;
};

}  // namespace tessaline::platform
