/*
 * Turns POSIX calls into whole-file operations that finish or throw a filesystem_error carrying
 * the errno. The replacing writes fill an AtomicFile and then commit it, and differ only in how
 * they commit. All reads end in readPieces, the one loop around read(2); those limited to regular
 * files first pass through openRegularAt, which answers "no regular file here" with an empty
 * result instead of an error. Moves rest on a rename that refuses a taken name, and
 * moveUnderFreeName retries on that refusal alone.
 */
#include "platform/fs/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/FolderWalk.h"
#include "platform/fs/SafePath.h"

namespace tessaline::platform {
namespace fs = std::filesystem;

namespace {

// The generic category lets callers compare the code with std::errc values, as moveUnderFreeName
// does with file_exists.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& p1, int error) {
    throw fs::filesystem_error(what, p1, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p1, const fs::path& p2,
                             int error) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(error, std::generic_category()));
}

fs::file_type typeOf(const fs::directory_entry& entry) {
    std::error_code ec;
    // Passing ec keeps this from throwing: an entry that vanished since it was listed gets the
    // type not_found or none, and the listing goes on.
    return entry.symlink_status(ec).type();
}

}  // namespace

void writeFileAtomically(const fs::path& target, std::string_view bytes, Durability durability) {
    AtomicFile file(target, durability);
    file.write(bytes);
    file.commit();
}

std::optional<std::string> replaceFileAtomically(const fs::path& target, std::string_view bytes,
                                                 std::size_t maxReplacedBytes,
                                                 Durability durability) {
    AtomicFile file(target, durability);
    file.write(bytes);
    return file.commitReturningReplaced(maxReplacedBytes);
}

bool replaceFileIfUnchanged(const fs::path& target, std::string_view expected,
                            std::string_view bytes, Durability durability) {
    AtomicFile file(target, durability);
    file.write(bytes);
    // The expected bytes come into play only now, with the new bytes already written, so no
    // lengthy write lies between the comparison and the replacement.
    return file.commitIfHolding(expected);
}

namespace {

// Reads the open file to its end, or to maxBytes bytes, handing each piece
// to `take` as it comes.
void readPieces(const FileDescriptor& fd, const fs::path& path, std::size_t maxBytes,
                const std::function<void(std::string_view)>& take) {
    char buffer[65536];
    // A short read just goes round again. With maxBytes 70001 a large file is asked for 65536
    // bytes and then 4465; with maxBytes 0 the file is not read at all.
    for (std::size_t total = 0; total < maxBytes;) {
        ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, maxBytes - total));
        if (got < 0) {
            // A signal arrived before any byte was read, so total still holds and the same read
            // can be repeated.
            if (errno == EINTR) {
                continue;
            }
            throwErrno("read", path, errno);
        }
        if (got == 0) {
            break;
        }
        total += static_cast<size_t>(got);
        // The view points into buffer, which the next read overwrites, so `take` must copy
        // whatever it wants to keep.
        take(std::string_view(buffer, static_cast<size_t>(got)));
    }
}

std::string readOpened(const FileDescriptor& fd, const struct stat& info, const fs::path& path,
                       std::size_t maxBytes = std::string::npos) {
    std::string bytes;
    // The size is only a hint for reserving memory. Files under /proc report 0 and still hold
    // bytes, so the reading itself never relies on it.
    if (info.st_size > 0) {
        // Without the bound, reading the first 2048 bytes of a file of many gigabytes would
        // reserve memory for all of it.
        bytes.reserve(std::min(static_cast<size_t>(info.st_size), maxBytes));
    }
    readPieces(fd, path, maxBytes, [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
}

}  // namespace

// Unlike the readRegularFile family this follows links, waits at a FIFO until a writer opens it,
// and throws when nothing is there.
std::string readWholeFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throwErrno("open", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("fstat", path, errno);
    }
    // Opening a folder read-only succeeds, so it has to be told apart here.
    if (S_ISDIR(info.st_mode)) {
        throwErrno("read", path, EISDIR);
    }
    return readOpened(fd, info, path);
}

std::optional<std::string> readRegularFile(const fs::path& path) {
    return readRegularFileAt(AT_FDCWD, path.c_str());
}

std::optional<std::string> readRegularFileAt(int folder, const char* name) {
    return readRegularFileStartAt(folder, name, std::string::npos);
}

namespace {

// The regular file at the name, open for reading, with what fstat says of
// it; nothing when no regular file is there.
std::optional<FileDescriptor> openRegularAt(int folder, const char* name, struct stat& info) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; O_NOFOLLOW
    // keeps a link from handing over a file that lives elsewhere.
    FileDescriptor fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0) {
        // Nothing there, a file where the path needs a folder, or a link at the last step, which
        // O_NOFOLLOW reports as ELOOP. Links in earlier folders of the path are still followed.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return std::nullopt;
        }
        throwErrno("open", name, errno);
    }
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("fstat", name, errno);
    }
    // The kind is checked on the open descriptor, not on the name beforehand, so the entry cannot
    // be exchanged between the check and the read.
    if (!S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return fd;
}

}  // namespace

std::optional<std::string> readRegularFileStartAt(int folder, const char* name,
                                                  std::size_t maxBytes) {
    struct stat info {};
    std::optional<FileDescriptor> fd = openRegularAt(folder, name, info);
    if (!fd) {
        return std::nullopt;
    }
    return readOpened(*fd, info, name, maxBytes);
}

FileTooLargeError::FileTooLargeError(const fs::path& path, std::size_t maxBytes)
    : fs::filesystem_error("file holds more than " + std::to_string(maxBytes) + " bytes", path,
                           std::make_error_code(std::errc::file_too_large)),
      maxBytes_(maxBytes) {}

std::optional<std::string> readRegularFileUpTo(const fs::path& path, std::size_t maxBytes) {
    return readRegularFileUpToAt(AT_FDCWD, path.c_str(), maxBytes);
}

std::optional<std::string> readRegularFileUpToAt(int folder, const char* name,
                                                 std::size_t maxBytes) {
    std::string bytes;
    // An existing but empty file gives an empty string; only the absence of a regular file gives
    // nullopt.
    if (!readRegularFileInPiecesUpToAt(folder, name, maxBytes,
                                       [&](std::string_view piece) { bytes.append(piece); })) {
        return std::nullopt;
    }
    return bytes;
}

// With npos as the bound there is no limit; adding one to it would wrap to 0 and read nothing.
// Pieces handed over before a FileTooLargeError have already reached `take`, so a caller must be
// ready to discard them.
bool readRegularFileInPiecesUpToAt(int folder, const char* name, std::size_t maxBytes,
                                   const std::function<void(std::string_view)>& take) {
    struct stat info {};
    std::optional<FileDescriptor> fd = openRegularAt(folder, name, info);
    if (!fd) {
        return false;
    }
    // The sign is tested first because a negative off_t would turn into a huge number in the cast.
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        throw FileTooLargeError(name, maxBytes);
    }
    // One byte more than may be taken tells a file that grew past the bound.
    const std::size_t readAtMost = maxBytes == std::string::npos ? maxBytes : maxBytes + 1;
    std::size_t total = 0;
    readPieces(*fd, name, readAtMost, [&](std::string_view piece) {
        total += piece.size();
        // With maxBytes 100000 and a file that grew, the first piece of 65536 bytes passes, the
        // second may bring 34465, and the total of 100001 throws before that piece is handed on.
        if (total > maxBytes) {
            throw FileTooLargeError(name, maxBytes);
        }
        take(piece);
    });
    return true;
}

void moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    moveWithoutReplacingAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

void moveWithoutReplacingAt(int fromFolder, const char* fromName, int toFolder,
                            const char* toName) {
    // The kernel checks for the name and renames in one step, so no other process can slip a file
    // in between.
    if (::renameat2(fromFolder, fromName, toFolder, toName, RENAME_NOREPLACE) == 0) {
        return;
    }
    int error = errno;
    if (error == EEXIST) {
        throwErrno("move: destination already exists", fromName, toName, EEXIST);
    }
    // EINVAL and ENOSYS can mean that the flag is unsupported, so they lead to the fallback.
    // EINVAL also stands for moving a folder into itself, which the folder check below reports
    // with this same error.
    if (error != EINVAL && error != ENOSYS) {
        throwErrno("move", fromName, toName, error);
    }
    // Some file systems lack RENAME_NOREPLACE; a hard link is the same
    // never-replacing step for files.
    struct stat info {};
    if (::fstatat(fromFolder, fromName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        throwErrno("move", fromName, toName, errno);
    }
    // Folders cannot be hard linked, so for them the error of the rename stands.
    if (S_ISDIR(info.st_mode)) {
        throwErrno("move", fromName, toName, error);
    }
    // With flags 0 a symbolic link is itself linked, not the file it points to.
    if (::linkat(fromFolder, fromName, toFolder, toName, 0) != 0) {
        int linkError = errno;
        throwErrno(linkError == EEXIST ? "move: destination already exists" : "move", fromName,
                   toName, linkError);
    }
    // Until this succeeds the file has both names, so a failure or crash in between never leaves
    // it without one.
    if (::unlinkat(fromFolder, fromName, 0) != 0) {
        throwErrno("move", fromName, toName, errno);
    }
}

std::string moveUnderFreeName(const fs::path& from, const fs::path& folder,
                              const std::function<std::string(int attempt)>& nameFor) {
    // There is no upper limit, so nameFor has to vary its answer with the attempt until a name is
    // free.
    for (int attempt = 1;; ++attempt) {
        std::string name = nameFor(attempt);
        try {
            // The move is itself the test for a free name; asking first would leave time for
            // another process to take it.
            moveWithoutReplacing(from, safeJoin(folder, {name}));
            return name;
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists)
                throw;
        }
    }
}

bool existsNoFollow(const fs::path& path) {
    struct stat info {};
    // Any failure counts as absent, also one for lack of permission on a parent folder.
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
    try {
        walkFolder(root, [&](const WalkEntry& walked) {
            // The entry is listed before `descend` is asked, so a folder that is refused still
            // appears, without its contents.
            entries.push_back({fs::path(walked.path), walked.type});
            bool skip =
                walked.type == fs::file_type::directory && descend && !descend(entries.back());
            return skip ? WalkStep::skipContents : WalkStep::next;
        });
    } catch (const fs::filesystem_error&) {
        // A root that cannot be opened has no entries to give.
    }
    return entries;
}

}  // namespace tessaline::platform
