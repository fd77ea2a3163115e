#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/sqlite/Connection.h"

namespace tessaline::platform {

// An open database that hands out connections: reads on its read path,
// writes one at a time on its single writer. Thread-safe.
class Database {
  public:
    virtual ~Database() = default;

    // Runs the body in a read transaction and returns its result; the body
    // sees the state committed before it began.
    template <typename Body>
    auto read(Body&& body) {
        return run(&Database::readAccess, body);
    }
    // Runs the body on the writer in an immediate transaction: committed when
    // the body returns, rolled back when it throws.
    template <typename Body>
    auto write(Body&& body) {
        return run(&Database::writeAccess, body);
    }
    // Runs the body alone on the writer, outside any transaction, with no
    // read or write of this object overlapping it.
    template <typename Body>
    auto barrierWrite(Body&& body) {
        return run(&Database::barrierWriteAccess, body);
    }

  protected:
    using Access = std::function<void(Connection&)>;
    virtual void readAccess(const Access& body) = 0;
    virtual void writeAccess(const Access& body) = 0;
    virtual void barrierWriteAccess(const Access& body) = 0;

  private:
    template <typename Body>
    auto run(void (Database::*access)(const Access&), Body& body) {
        using Result = std::invoke_result_t<Body&, Connection&>;
        if constexpr (std::is_void_v<Result>) {
            (this->*access)([&](Connection& connection) { body(connection); });
        } else {
            std::optional<Result> result;
            (this->*access)([&](Connection& connection) { result.emplace(body(connection)); });
            return std::move(*result);
        }
    }
};

struct FileDatabaseOptions {
    // How long a write waits for a write lock held by another process; also
    // how long opening waits for another process opening the same new file.
    std::chrono::milliseconds writerBusyTimeout{0};
    // How long a read waits for a lock (in WAL mode only a checkpoint or a
    // recovery makes a reader wait).
    std::chrono::milliseconds readerBusyTimeout{10000};
    int maximumReaderCount = 5;
    // The file, its -wal, -shm and -journal are the owner's alone (0600)
    // whatever the umask; files already there with a wider mode are narrowed
    // when the database opens. Nor are they ever reached through a link at
    // their own names, nor used when they are no regular file, not the
    // member's (platform/fs/PrivateFile), or have a second name: opening
    // throws RefusedDatabaseFileError, or FileSystemOwnerError when a file
    // made in the folder now would not be the member's either.
    bool ownerOnly = false;
};

// A database file in write-ahead-log mode: one writer connection and up to
// `maximumReaderCount` read-only reader connections, opened when first
// needed. Reads run side by side with each other and with the one write.
class FileDatabase final : public Database {
  public:
    // Opens (creating when missing) the file and switches it to WAL with
    // synchronous NORMAL. Throws DatabaseError; the file's folder must exist.
    explicit FileDatabase(std::string path, FileDatabaseOptions options = {});
    ~FileDatabase() override;

    const std::string& path() const { return path_; }
    // Reader connections open at this moment (for tests and diagnostics).
    int openReaderCount() const;

  private:
    void readAccess(const Access& body) override;
    void writeAccess(const Access& body) override;
    void barrierWriteAccess(const Access& body) override;

    std::unique_ptr<Connection> takeReader();
    void returnReader(std::unique_ptr<Connection> reader);

    std::string path_;
    FileDatabaseOptions options_;
    // What the connections open: the path with its folders resolved when
    // links are refused.
    std::string openPath_;
    LinkRule links_;

    std::mutex writerMutex_;
    std::unique_ptr<Connection> writer_;

    mutable std::mutex readersMutex_;
    std::condition_variable readerReturned_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;
    int openReaders_ = 0;
    // A barrier write keeps new reads out until it ends.
    bool barrier_ = false;
    int activeReads_ = 0;
};

// A private in-memory database on one connection: every read and write runs
// alone on it, and its data vanishes with the object.
class MemoryDatabase final : public Database {
  public:
    MemoryDatabase();

  private:
    void readAccess(const Access& body) override;
    void writeAccess(const Access& body) override;
    void barrierWriteAccess(const Access& body) override;

    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tessaline::platform
