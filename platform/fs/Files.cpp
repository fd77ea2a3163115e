#include "platform/fs/Files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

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

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Close reports write-back errors on some file systems, so it is checked.
    int release() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Names only need to differ between concurrent writers (O_EXCL catches the
// rest), so a per-thread generator seeded once from the OS is enough.
std::string temporaryName() {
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

// The first choice is the same name in every folder, so the file system can
// reuse its directory slot; while another writer holds it (or a crash left it
// behind) random names take over.
int createTemporary(const std::string& folder, std::string& temporary) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = folder;
        temporary += '/';
        temporary += attempt == 0 ? std::string(".tessaline-tmp") : temporaryName();
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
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

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("write", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void syncFolder(const fs::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throwErrno("fsync folder", folder, errno);
    }
}

fs::file_type typeOf(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.symlink_status(ec).type();
}

}  // namespace

void writeFileAtomically(const fs::path& target, std::string_view bytes, Durability durability) {
    std::string folder = folderOf(target.native());
    std::string temporary;
    FileDescriptor fd(createTemporary(folder, temporary));
    if (fd.get() < 0) {
        throwErrno("create temporary file", temporary, errno);
    }
    try {
        writeAll(fd.get(), bytes, temporary);
        if (durability == Durability::flushed && ::fdatasync(fd.get()) != 0) {
            throwErrno("fdatasync", temporary, errno);
        }
        if (fd.release() != 0) {
            throwErrno("close", temporary, errno);
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throwErrno("rename", temporary, target, errno);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (durability == Durability::flushed) {
        syncFolder(folder);
    }
}

namespace {

std::string readOpened(const FileDescriptor& fd, const struct stat& info, const fs::path& path) {
    std::string bytes;
    if (info.st_size > 0) {
        bytes.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("read", path, errno);
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

std::string readWholeFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno("open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("fstat", path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        throwErrno("read", path, EISDIR);
    }
    return readOpened(fd, info, path);
}

std::optional<std::string> readRegularFile(const fs::path& path) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; O_NOFOLLOW
    // keeps a link from handing over a file that lives elsewhere.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return std::nullopt;
        }
        throwErrno("open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("fstat", path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return readOpened(fd, info, path);
}

void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    int error = errno;
    if (error == EEXIST) {
        throwErrno("move: destination already exists", from, to, EEXIST);
    }
    if (error != EINVAL && error != ENOSYS) {
        throwErrno("move", from, to, error);
    }
    // Some file systems lack RENAME_NOREPLACE; a hard link is the same
    // never-replacing step for files.
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
        throwErrno("move", from, to, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        throwErrno("move", from, to, error);
    }
    if (::link(from.c_str(), to.c_str()) != 0) {
        int linkError = errno;
        throwErrno(linkError == EEXIST ? "move: destination already exists" : "move", from, to,
                   linkError);
    }
    if (::unlink(from.c_str()) != 0) {
        throwErrno("move", from, to, errno);
    }
}

bool existsNoFollow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isHiddenName(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

std::vector<DirectoryEntry> listVisible(const fs::path& folder) {
    std::vector<DirectoryEntry> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!isHiddenName(entry.path().filename().native())) {
            entries.push_back({entry.path(), typeOf(entry)});
        }
    }
    return entries;
}

std::vector<DirectoryEntry> walkVisible(const fs::path& root,
                                        const std::function<bool(const DirectoryEntry&)>& descend) {
    std::vector<DirectoryEntry> entries;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        return entries;
    }
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        DirectoryEntry entry{it->path(), typeOf(*it)};
        bool isFolder = entry.type == fs::file_type::directory;
        if (isHiddenName(entry.path.filename().native())) {
            if (isFolder) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (isFolder && descend && !descend(entry)) {
            it.disable_recursion_pending();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tessaline::platform
