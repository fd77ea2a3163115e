#include "platform/sqlite/Database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/PrivateFile.h"
#include "platform/sqlite/DatabaseError.h"

namespace tessaline::platform {
namespace {

// Leaving the rollback journal needs the file to itself. When two processes
// open a new file at the same moment, SQLite refuses one of them at once
// instead of calling its busy handler (each holds the read lock the other
// waits on), so the refused one lets go and tries again, after a pause of
// its own so that the two do not meet again.
DatabaseValue switchToWriteAheadLog(Connection& writer, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::minstd_rand jitter(static_cast<unsigned>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
        static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    for (;;) {
        try {
            return writer.fetchValue("PRAGMA journal_mode = WAL");
        } catch (const DatabaseError& error) {
            if (error.resultCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{2 + jitter() % 20});
    }
}

int openRetrying(int folder, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(folder, name.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Checks the file open at `fd` (or the failure to open `path`) in the folder
// whose status is given and narrows it to 0600 when group or others have any
// access. Only a regular file of the member's (platform/fs/PrivateFile) with
// no second name is used, and never through a link: whatever may write in the
// database's folder could have put a link to a file elsewhere there, which
// SQLite would create or fill and this would narrow.
void checkAndNarrow(int fd, const std::string& path, const struct stat& folder) {
    if (fd < 0) {
        if (errno == ELOOP)
            throw RefusedDatabaseFileError(path, "is a symbolic link", true);
        if (errno == EISDIR || errno == ENXIO)
            throw RefusedDatabaseFileError(path, "is not a regular file");
        return;  // left to SQLite's own open, which reports it
    }
    platform::FileDescriptor owner(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return;
    if (std::optional<std::string> problem = privateFileProblem(status, folder))
        throw RefusedDatabaseFileError(path, *problem);
    if ((status.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
}

[[noreturn]] void throwFolderError(const std::string& folder) {
    throw DatabaseError(SQLITE_CANTOPEN,
                        "cannot open the folder " + folder + ": " + std::strerror(errno));
}

// SQLite creates a new database file with 0644 less the umask, and gives the
// -wal, -shm and -journal it creates the database file's mode. So the file is
// created 0600 here before SQLite sees it (an empty file is an empty
// database), and side files left wider by an earlier run are narrowed too.
// Each is opened in the folder whose owner the check reads. Non-blocking:
// opening a pipe must not wait for a writer.
void makeOwnerOnly(const std::string& path) {
    const std::filesystem::path file(path);
    const std::filesystem::path folderPath = file.has_parent_path() ? file.parent_path() : ".";
    platform::FileDescriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStatus {};
    if (!folder || ::fstat(folder.get(), &folderStatus) != 0)
        throwFolderError(folderPath.string());
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    const std::string name = file.filename().string();
    try {
        checkAndNarrow(openRetrying(folder.get(), name, kFlags | O_CREAT, 0600), path,
                       folderStatus);
        for (const char* suffix : std::array{"-wal", "-shm", "-journal"}) {
            int fd = openRetrying(folder.get(), name + suffix, kFlags);
            if (fd >= 0 || errno != ENOENT)
                checkAndNarrow(fd, path + suffix, folderStatus);
        }
    } catch (const RefusedDatabaseFileError&) {
        // A refused entry is moved aside for a fresh file. Where the file
        // system refuses every file the program makes, the fresh one would be
        // refused as well: no entry is at fault, and none is to be moved.
        if (std::optional<uid_t> owner = refusedOwnerOfNewFiles(folderPath))
            throw FileSystemOwnerError(folderPath.string(), *owner, folderStatus.st_uid);
        throw;
    }
}

// The path with its folders resolved, so that SQLite, told to refuse links,
// refuses only a link at the file's own name: links on the way to the
// workspace are the member's choice. Unchanged when the folder cannot be
// resolved; opening then fails as it would have.
std::string resolvedFolders(const std::string& path) {
    const std::filesystem::path file(path);
    if (!file.has_parent_path())
        return path;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(file.parent_path(), error);
    if (error)
        return path;
    return (folder / file.filename()).string();
}

}  // namespace

// ---- FileDatabase ----

FileDatabase::FileDatabase(std::string path, FileDatabaseOptions options)
    : path_(std::move(path)),
      options_(options),
      openPath_(options_.ownerOnly ? resolvedFolders(path_) : path_),
      links_(options_.ownerOnly ? LinkRule::refuse : LinkRule::follow) {
    if (options_.ownerOnly)
        makeOwnerOnly(openPath_);
    writer_ = std::make_unique<Connection>(openPath_, OpenMode::readWrite,
                                           options_.writerBusyTimeout, links_);
    auto mode = switchToWriteAheadLog(*writer_, options_.writerBusyTimeout);
    const auto* text = std::get_if<std::string>(&mode.storage());
    if (text == nullptr || *text != "wal") {
        throw DatabaseError(SQLITE_ERROR, "could not activate WAL Mode at path: " + path_);
    }
    writer_->executeScript("PRAGMA synchronous = NORMAL");
}

FileDatabase::~FileDatabase() {
    idleReaders_.clear();
    writer_.reset();
}

int FileDatabase::openReaderCount() const {
    std::lock_guard lock(readersMutex_);
    return openReaders_;
}

std::unique_ptr<Connection> FileDatabase::takeReader() {
    {
        std::unique_lock lock(readersMutex_);
        readerReturned_.wait(lock, [&] {
            return !barrier_ &&
                   (!idleReaders_.empty() || openReaders_ < options_.maximumReaderCount);
        });
        ++activeReads_;
        if (!idleReaders_.empty()) {
            auto reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
        ++openReaders_;
    }
    try {
        // Not read-only: such a connection cannot open the database while its
        // log does not exist, and making the log at every open would cost a
        // write and its syncs at open and at close.
        return std::make_unique<Connection>(openPath_, OpenMode::queryOnly,
                                            options_.readerBusyTimeout, links_);
    } catch (...) {
        std::lock_guard lock(readersMutex_);
        --openReaders_;
        --activeReads_;
        readerReturned_.notify_all();
        throw;
    }
}

void FileDatabase::returnReader(std::unique_ptr<Connection> reader) {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(std::move(reader));
    --activeReads_;
    readerReturned_.notify_all();
}

void FileDatabase::readAccess(const Access& body) {
    auto reader = takeReader();
    try {
        reader->transaction(TransactionKind::deferred, [&] { body(*reader); });
    } catch (...) {
        returnReader(std::move(reader));
        throw;
    }
    returnReader(std::move(reader));
}

void FileDatabase::writeAccess(const Access& body) {
    std::lock_guard lock(writerMutex_);
    writer_->transaction(TransactionKind::immediate, [&] { body(*writer_); });
}

void FileDatabase::barrierWriteAccess(const Access& body) {
    std::lock_guard writerLock(writerMutex_);
    {
        std::unique_lock lock(readersMutex_);
        barrier_ = true;
        readerReturned_.wait(lock, [&] { return activeReads_ == 0; });
    }
    try {
        body(*writer_);
    } catch (...) {
        std::lock_guard lock(readersMutex_);
        barrier_ = false;
        readerReturned_.notify_all();
        throw;
    }
    std::lock_guard lock(readersMutex_);
    barrier_ = false;
    readerReturned_.notify_all();
}

// ---- MemoryDatabase ----

MemoryDatabase::MemoryDatabase()
    : connection_(
          std::make_unique<Connection>("", OpenMode::memory, std::chrono::milliseconds{0})) {}

void MemoryDatabase::readAccess(const Access& body) {
    std::lock_guard lock(mutex_);
    // The one connection can write, so reads are kept read-only by pragma.
    connection_->executeScript("PRAGMA query_only = 1");
    try {
        connection_->transaction(TransactionKind::deferred, [&] { body(*connection_); });
    } catch (...) {
        connection_->executeScript("PRAGMA query_only = 0");
        throw;
    }
    connection_->executeScript("PRAGMA query_only = 0");
}

void MemoryDatabase::writeAccess(const Access& body) {
    std::lock_guard lock(mutex_);
    connection_->transaction(TransactionKind::immediate, [&] { body(*connection_); });
}

void MemoryDatabase::barrierWriteAccess(const Access& body) {
    std::lock_guard lock(mutex_);
    body(*connection_);
}

}  // namespace tessaline::platform
