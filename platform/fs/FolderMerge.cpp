/*
 * Moves a folder to a new place, merging it into a folder that is already there without replacing
 * anything. moveFolderMerging first tries one plain rename; only when the destination is taken
 * does it open both folders and let Merge move the entries one by one. Folders present on both
 * sides are merged recursively, and other clashes get a new name from the caller's generator. What
 * was renamed or could not be moved collects in one result shared by all levels, and an emptied
 * source folder is removed only after its contents have moved.
 */
#include "platform/fs/FolderMerge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/text/FileNameFit.h"

namespace tessaline::platform {
namespace fs = std::filesystem;
namespace {

// A name generator that keeps answering taken names is given up on rather
// than asked forever.
constexpr int kMaxKeptApartAttempts = 1000;

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p1, const fs::path& p2,
                             int error) {
    throw fs::filesystem_error(what, p1, p2, std::error_code(error, std::generic_category()));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opened relative to its parent's descriptor and never through a link, so a
// link swapped in for a folder cannot lead the merge out of either tree.
FileDescriptor openFolderAt(int parent, const char* name, const fs::path& path) {
    FileDescriptor fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link refused with ELOOP is reported as ENOTDIR, so callers see one code for anything that
    // is not a folder.
    if (!fd)
        throwErrno("merge folders: open", path, {}, errno == ELOOP ? ENOTDIR : errno);
    return fd;
}

bool isFolderAt(int parent, const char* name) {
    struct stat info {};
    // An entry that cannot be examined counts as no folder, which makes the caller look for
    // another name instead of merging.
    return ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Every name in the folder but "." and "..", read before anything moves so
// that the listing is not read while it changes.
std::vector<std::string> namesIn(const FileDescriptor& folder, const fs::path& path) {
    // closedir also closes the descriptor it was given, so it gets a duplicate and the caller's
    // stays open for the moves. Both share one read position: listing the same descriptor again
    // would start where this listing ended.
    FileDescriptor listing(::dup(folder.get()));
    std::unique_ptr<DIR, DirCloser> dir(listing ? ::fdopendir(listing.get()) : nullptr);
    if (!dir)
        throwErrno("merge folders: list", path, {}, errno);
    listing.release();  // closed with dir
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                throwErrno("merge folders: list", path, {}, errno);
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
}

// "<stem>_conflict[_<stamp>][-<attempt>]<extension>", the stem cut to fit.
std::string copyName(std::string_view taken, int attempt, std::string_view stamp) {
    std::string tail = "_conflict";
    if (!stamp.empty()) {
        tail += "_";
        tail += stamp;
    }
    if (attempt > 1)
        tail += "-" + std::to_string(attempt);
    // A leading dot marks a hidden name, not an extension.
    const std::size_t dot = taken.rfind('.');
    // "a.tar.gz" splits at its last dot, so ".gz" goes into the tail. ".profile" has its only dot
    // at 0 and stays whole as the stem.
    std::size_t split = dot == std::string_view::npos || dot == 0 ? taken.size() : dot;
    // A marker without the extension still tells a copy; one cut off does not.
    if (tail.size() + (taken.size() - split) > kMaxFileNameBytes)
        split = taken.size();
    // For "notes.md" on attempt 2 without a stamp the tail is now "_conflict-2.md"; with the stamp
    // "10-30" it is "_conflict_10-30-2.md".
    tail += taken.substr(split);
    return fitFileName(taken.substr(0, split), tail);
}

// Carries one merge through all its levels. It holds the name generator by reference, so the
// generator must outlive it.
class Merge {
  public:
    explicit Merge(const KeptApartName& keptApartName) : keptApartName_(keptApartName) {}

    // Moves the entries `names` of the folder open at `from` into the one open
    // at `to`.
    void contents(const FileDescriptor& from, const fs::path& fromPath, const FileDescriptor& to,
                  const fs::path& toPath, const std::vector<std::string>& names) {
        for (const std::string& name : names)
            entry(from, fromPath, name, to, toPath);
    }

    FolderMergeResult result;

  private:
    void leave(const fs::path& path, const std::string& reason) {
        result.leftBehind.push_back({path, reason});
    }

    void entry(const FileDescriptor& from, const fs::path& fromPath, const std::string& name,
               const FileDescriptor& to, const fs::path& toPath) {
        // The entry's own name is tried first, then generated ones: attempt 1 uses "x", attempt 2
        // uses keptApartName_("x", 1), and so on. After 1000 refused moves the entry stays where
        // it is.
        std::string candidate = name;
        for (int attempt = 1;; ++attempt) {
            try {
                moveWithoutReplacingAt(from.get(), name.c_str(), to.get(), candidate.c_str());
                // An entry that kept its name is not reported.
                if (candidate != name)
                    result.keptApart.push_back({fromPath / name, toPath / candidate});
                return;
            } catch (const fs::filesystem_error& error) {
                // Trouble with one entry is recorded and the rest of the merge goes on; only a
                // taken name is worth another try.
                if (error.code() != std::errc::file_exists) {
                    leave(fromPath / name, "cannot move it to " + (toPath / candidate).string() +
                                               ": " + error.code().message());
                    return;
                }
            }
            // Only the first attempt used the original name, so only then does the clash concern
            // the two entries compared here. A file against a folder, or a link against a folder,
            // is kept apart under a new name.
            if (attempt == 1 && isFolderAt(from.get(), name.c_str()) &&
                isFolderAt(to.get(), name.c_str())) {
                folder(from, fromPath, name, to, toPath);
                return;
            }
            if (attempt == kMaxKeptApartAttempts) {
                leave(fromPath / name, "no free name for it in " + toPath.string());
                return;
            }
            candidate = keptApartName_(name, attempt);
            checkSegment(candidate, toPath);
        }
    }

    // Merges the sub-folder `name` of both sides, then removes the source's,
    // which the merge emptied unless it left something behind.
    void folder(const FileDescriptor& from, const fs::path& fromPath, const std::string& name,
                const FileDescriptor& to, const fs::path& toPath) {
        // Comparing with this count later tells whether anything was left within this sub-folder,
        // as leftBehind also holds entries from elsewhere.
        const std::size_t leftBefore = result.leftBehind.size();
        FileDescriptor fromChild;
        FileDescriptor toChild;
        std::vector<std::string> names;
        try {
            // Both sides are opened and the names read before anything moves, so a failure here
            // leaves the sub-folder untouched.
            fromChild = openFolderAt(from.get(), name.c_str(), fromPath / name);
            toChild = openFolderAt(to.get(), name.c_str(), toPath / name);
            names = namesIn(fromChild, fromPath / name);
        } catch (const fs::filesystem_error& error) {
            leave(fromPath / name, "cannot merge it into " + (toPath / name).string() + ": " +
                                       error.code().message());
            return;
        }
        // Recursion comes back through entry(). Each level keeps its two descriptors open until it
        // returns, so depth costs descriptors.
        contents(fromChild, fromPath / name, toChild, toPath / name, names);
        // AT_REMOVEDIR removes only an empty folder, so entries left inside cannot be lost.
        if (::unlinkat(from.get(), name.c_str(), AT_REMOVEDIR) == 0)
            return;
        const int error = errno;
        if (result.leftBehind.size() > leftBefore)
            return;  // it holds what was left, reported already
        // An entry made meanwhile: the next call moves it.
        if (error == ENOTEMPTY || error == EEXIST)
            throwErrno("merge folders: remove emptied folder", fromPath / name, {}, error);
        // The contents have already moved, so a folder that cannot be removed is reported without
        // ending the merge.
        leave(fromPath / name, "cannot remove it once emptied: " +
                                   std::error_code(error, std::generic_category()).message());
    }

    const KeptApartName& keptApartName_;
};

}  // namespace

std::string conflictCopyName(std::string_view taken, int attempt) {
    return copyName(taken, attempt, {});
}

KeptApartName stampedConflictCopyNames(std::string stamp) {
    // A stamp such as "10:30" becomes "10-30", which keeps colons out of the file names. The
    // function returned owns its copy of the stamp and can outlive this call.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return [stamp = std::move(stamp)](std::string_view taken, int attempt) {
        return copyName(taken, attempt, stamp);
    };
}

FolderMergeResult moveFolderMerging(const fs::path& from, const fs::path& to,
                                    const KeptApartName& keptApartName) {
    // Checked before anything is touched: a folder merged into its own descendant would be moving
    // its entries into itself.
    if (isStrictlyBelow(from, to))
        throwErrno("merge folders: destination inside source", from, to, EINVAL);
    struct stat fromInfo {};
    // lstat does not follow links, so a link to a folder is refused with ENOTDIR below.
    if (::lstat(from.c_str(), &fromInfo) != 0)
        throwErrno("merge folders", from, to, errno);
    if (!S_ISDIR(fromInfo.st_mode))
        throwErrno("merge folders", from, to, ENOTDIR);
    try {
        // When the destination is free, one rename moves the whole tree and there is nothing to
        // report.
        moveWithoutReplacing(from, to);
        return {};
    } catch (const fs::filesystem_error& error) {
        // Other errors, such as a destination on another file system, go to the caller with
        // nothing moved.
        if (error.code() != std::errc::file_exists)
            throw;
    }
    const FileDescriptor fromFd = openFolderAt(AT_FDCWD, from.c_str(), from);
    // The taken destination may be a file or a link; opening it as a folder then throws ENOTDIR.
    const FileDescriptor toFd = openFolderAt(AT_FDCWD, to.c_str(), to);
    struct stat toInfo {};
    if (::fstat(toFd.get(), &toInfo) != 0)
        throwErrno("merge folders", to, {}, errno);
    // Two different paths can lead to one folder, which device and inode reveal. Merged with
    // itself, it would find every name taken and give its own files conflict names.
    if (toInfo.st_dev == fromInfo.st_dev && toInfo.st_ino == fromInfo.st_ino)
        throwErrno("merge folders: source and destination are one folder", from, to, EINVAL);
    Merge merge(keptApartName);
    merge.contents(fromFd, from, toFd, to, namesIn(fromFd, from));
    // A source that still holds reported entries is expected to remain, so its failed removal is
    // an error only when nothing was left behind.
    if (::rmdir(from.c_str()) != 0 && merge.result.leftBehind.empty())
        throwErrno("merge folders: remove emptied folder", from, {}, errno);
    // The result is a member, not a local variable, so without the move it would be copied.
    return std::move(merge.result);
}

}  // namespace tessaline::platform
