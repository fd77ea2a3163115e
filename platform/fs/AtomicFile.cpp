#include "platform/fs/AtomicFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>

#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p1, int error) {
    throw fs::filesystem_error(what, p1, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p1, const fs::path& p2,
                             int error) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(error, std::generic_category()));
}

// Names only need to differ between concurrent writers (O_EXCL catches the
// rest), so a per-thread generator seeded once from the OS is enough.
std::string randomTemporaryName() {
    thread_local std::mt19937_64 generator = [] {
        std::uint64_t seed = 0;
        if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
            seed = static_cast<std::uint64_t>(::getpid()) ^
                   static_cast<std::uint64_t>(
                       std::chrono::steady_clock::now().time_since_epoch().count());
        }
        return std::mt19937_64(seed);
    }();
    static const char* digits = "0123456789abcdef";
    std::uint64_t value = generator();
    std::string name = ".tessaline-tmp-";
    for (int shift = 60; shift >= 0; shift -= 4) {
        name.push_back(digits[(value >> shift) & 0xf]);
    }
    return name;
}

// The target's folder as text ("." for a bare name). Item files are written
// by the thousand, so no path objects are built on the way.
std::string folderOf(const std::string& target) {
    std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : target.substr(0, slash);
}

// The first choice is the same name in every folder, so the file system can
// reuse its directory slot; while another writer holds it (or a crash left it
// behind) random names take over. The mode is that of any new file (0666 less
// the umask): mkstemp's 0600 would follow the file into place.
// `temporary` is the name relative to `folder` (a descriptor, or AT_FDCWD
// with `prefix` the folder's path and a "/").
FileDescriptor createTemporaryAt(int folder, const std::string& prefix, std::string& temporary) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = prefix;
        temporary += attempt == 0 ? std::string(".tessaline-tmp") : randomTemporaryName();
        int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return FileDescriptor(fd);
        }
        if (errno != EEXIST) {
            throwErrno("create temporary file", temporary, errno);
        }
    }
    throwErrno("create temporary file", temporary, EEXIST);
}

FileDescriptor createTemporary(const std::string& folder, std::string& temporary) {
    return createTemporaryAt(AT_FDCWD, folder + '/', temporary);
}

void writeAll(int fd, std::string_view bytes, const std::string& name) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("write", name, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool exchangeRefused = false;

// Swaps the two names in one step; -1 with errno as renameat2 sets it.
int exchangeNames(const std::string& a, const std::string& b) {
    if (exchangeRefused) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Whether a regular file at the path holds exactly the bytes. Never throws
// for the file: a file that cannot be read is taken as holding others.
bool holds(const std::string& path, std::string_view bytes) {
    try {
        return readRegularFileUpTo(path, bytes.size()) == bytes;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

void syncFolder(const std::string& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) {
        throwErrno("fsync folder", folder, errno);
    }
}

}  // namespace

AtomicFile::AtomicFile(const fs::path& target, Durability durability)
    : target_(target.native()), durability_(durability) {
    fd_ = createTemporary(folderOf(target_), temporary_);
}

AtomicFile::~AtomicFile() {
    if (!done_) {
        fd_.reset();
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::write(std::string_view bytes) {
    writeAll(fd_.get(), bytes, temporary_);
}

void AtomicFile::prepareCommit() {
    if (done_) {
        throwErrno("commit", target_, EBADF);
    }
    // Once a commit starts, the temporary file is gone whatever happens: a
    // failed commit never leaves it behind for the caller to clean up.
    done_ = true;
    try {
        if (durability_ == Durability::flushed && ::fdatasync(fd_.get()) != 0) {
            throwErrno("fdatasync", temporary_, errno);
        }
        // Close reports write-back errors on some file systems, so it is checked.
        if (::close(fd_.release()) != 0) {
            throwErrno("close", temporary_, errno);
        }
    } catch (...) {
        fd_.reset();
        ::unlink(temporary_.c_str());
        throw;
    }
}

void AtomicFile::commit() {
    prepareCommit();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary_.c_str());
        throwErrno("rename", temporary_, target_, error);
    }
    if (durability_ == Durability::flushed) {
        syncFolder(folderOf(target_));
    }
}

std::optional<std::string> AtomicFile::commitReturningReplaced(std::size_t maxReplacedBytes) {
    // Most writes create their file: nothing to exchange with.
    if (!isRegularFile(target_)) {
        commit();
        return std::nullopt;
    }
    prepareCommit();
    std::optional<std::string> replaced;
    try {
        if (exchangeNames(temporary_, target_) == 0) {
            struct stat info {};
            if (::lstat(temporary_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
                // A folder took the file's place since the look above: it is
                // put back, as a rename over it would have failed.
                exchangeNames(temporary_, target_);
                throwErrno("rename", temporary_, target_, EISDIR);
            }
            try {
                replaced = readRegularFileUpTo(temporary_, maxReplacedBytes);
            } catch (const FileTooLargeError&) {
                // Put back under its name; the new bytes go with the
                // temporary file.
                if (exchangeNames(temporary_, target_) != 0) {
                    ::rename(temporary_.c_str(), target_.c_str());
                }
                throw;
            }
        } else {
            const int error = errno;
            // File systems without the exchange (and a target removed since
            // the look) get the ordinary rename; the bytes read just before it
            // are what it replaces unless a save lands in between.
            if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP && error != ENOENT) {
                throwErrno("exchange", temporary_, target_, error);
            }
            replaced = readRegularFileUpTo(target_, maxReplacedBytes);
            if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
                throwErrno("rename", temporary_, target_, errno);
            }
        }
    } catch (...) {
        ::unlink(temporary_.c_str());
        throw;
    }
    ::unlink(temporary_.c_str());
    if (durability_ == Durability::flushed) {
        syncFolder(folderOf(target_));
    }
    return replaced;
}

bool AtomicFile::commitIfHolding(std::string_view expected) {
    prepareCommit();
    bool replaced = false;
    if (exchangeNames(temporary_, target_) == 0) {
        replaced = holds(temporary_, expected);
        // Whatever took the name since the caller read it (a save, a folder,
        // a link) gets it back, as it was; should that fail, it stays under
        // the temporary name rather than being removed with it.
        if (!replaced && exchangeNames(temporary_, target_) != 0 &&
            ::rename(temporary_.c_str(), target_.c_str()) != 0) {
            throwErrno("rename", temporary_, target_, errno);
        }
    } else {
        int error = errno;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOENT) {
            // A save landing between this read and the rename is replaced.
            replaced = holds(target_, expected);
            error = replaced && ::rename(temporary_.c_str(), target_.c_str()) != 0 ? errno : 0;
        }
        if (error != 0) {
            ::unlink(temporary_.c_str());
            throwErrno("replace", temporary_, target_, error);
        }
    }
    ::unlink(temporary_.c_str());
    if (replaced && durability_ == Durability::flushed)
        syncFolder(folderOf(target_));
    return replaced;
}

void AtomicFile::commitWithoutReplacing() {
    prepareCommit();
    try {
        moveWithoutReplacing(temporary_, target_);
    } catch (...) {
        ::unlink(temporary_.c_str());
        throw;
    }
    if (durability_ == Durability::flushed) {
        syncFolder(folderOf(target_));
    }
}

void writeNewFileAt(int folder, const std::string& name, std::string_view bytes) {
    checkSegment(name);
    std::string temporary;
    FileDescriptor fd = createTemporaryAt(folder, "", temporary);
    try {
        writeAll(fd.get(), bytes, temporary);
        // Close reports write-back errors on some file systems, so it is checked.
        if (::close(fd.release()) != 0) {
            throwErrno("close", temporary, errno);
        }
        moveWithoutReplacingAt(folder, temporary.c_str(), folder, name.c_str());
    } catch (...) {
        fd.reset();
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
}

void refuseExchangeForTesting(bool refuse) {
    exchangeRefused = refuse;
}

}  // namespace tessaline::platform
