#pragma once

#include <chrono>
#include <string>

#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/Connection.h"
#include "testing/main/TempDir.h"

namespace tessaline::testsupport {

// A store on a real file in a fresh folder, and a second connection on the
// same file for what the store's operations cannot show or set up.
class StoreFixture {
  public:
    StoreFixture() : path_((dir_ / "Tessaline" / ".state.db").string()), store(path_) {}

    const std::string& path() const { return path_; }
    platform::Connection connect() {
        return platform::Connection(path_, platform::OpenMode::readWrite, std::chrono::seconds{5});
    }
    platform::DatabaseValue value(const std::string& sql,
                                  const platform::StatementArguments& arguments = {}) {
        return connect().fetchValue(sql, arguments);
    }
    void execute(const std::string& sql) { connect().executeScript(sql); }

  private:
    TempDir dir_;
    std::string path_;

  public:
    core::SQLiteLocalStore store;
};

}  // namespace tessaline::testsupport
