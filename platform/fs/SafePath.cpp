#include "platform/fs/SafePath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fs/FileDescriptor.h"

namespace tessaline::platform {
namespace fs = std::filesystem;

UnsafePathError::UnsafePathError(const std::string& reason, const fs::path& root,
                                 const std::string& offending)
    : fs::filesystem_error(reason + ": \"" + offending + "\"", root,
                           std::make_error_code(std::errc::invalid_argument)),
      offending_(offending) {}

std::optional<std::string> segmentProblem(std::string_view segment) {
    if (segment.empty()) {
        return "empty path segment";
    }
    if (segment == "." || segment == "..") {
        return "relative path segment";
    }
    if (segment.find('/') != std::string_view::npos) {
        return "path segment holds a separator";
    }
    if (segment.find('\0') != std::string_view::npos) {
        return "path segment holds a NUL character";
    }
    return std::nullopt;
}

void checkSegment(std::string_view segment, const fs::path& root) {
    if (auto problem = segmentProblem(segment)) {
        throw UnsafePathError(*problem, root, std::string(segment));
    }
}

bool isStrictlyBelow(const fs::path& root, const fs::path& path) {
    fs::path base = root.lexically_normal();
    fs::path candidate = path.lexically_normal();
    auto b = base.begin();
    auto c = candidate.begin();
    for (; b != base.end(); ++b, ++c) {
        // A trailing separator normalises to an empty last element.
        if (b->empty() && std::next(b) == base.end()) {
            break;
        }
        if (c == candidate.end() || *b != *c) {
            return false;
        }
    }
    for (; c != candidate.end(); ++c) {
        if (!c->empty() && *c != "." && *c != "..") {
            return true;
        }
        if (*c == "..") {
            return false;
        }
    }
    return false;
}

std::optional<std::string> relativeBelow(const fs::path& root, const fs::path& path) {
    if (!isStrictlyBelow(root, path)) {
        return std::nullopt;
    }
    return path.lexically_normal().lexically_relative(root.lexically_normal()).generic_string();
}

namespace {

// A folder below the root that is a symbolic link would carry writes out of
// the root although every name is clean, so a joined path may not pass
// through one. The last entry of a file path is not looked at: writes
// replace a link there instead of following it, and readRegularFile does not
// follow it either (and a look-up in a large folder is the costly one). A
// folder path is looked at to its end, since folders are created, walked and
// written into through it. The root itself may be a link: the member chose it.
// The slow way, one look-up per entry, for kernels without openat2: each
// entry of `path` after the root's `rootLength` characters, in order.
bool walkFindsLink(std::string path, std::size_t rootLength) {
    std::size_t at = path.find('/', rootLength + 1);
    while (true) {
        bool last = at == std::string::npos;
        // Look at the prefix in place: cut the text at the separator for the call.
        if (!last) {
            path[at] = '\0';
        }
        struct stat info {};
        bool exists = ::lstat(path.c_str(), &info) == 0;
        bool isLink = exists && S_ISLNK(info.st_mode);
        if (!last) {
            path[at] = '/';
        }
        if (isLink) {
            return true;
        }
        if (!exists || last) {
            return false;  // nothing below a missing entry can be a link yet
        }
        at = path.find('/', at + 1);
    }
}

enum class LinkCheck { noLink, link, unsupported };

// Resolves `entries` (relative to dirFd, or absolute) without following any
// link, in one call: the kernel stops with ELOOP at the first link.
LinkCheck resolveWithoutLinks(int dirFd, const std::string& entries) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    FileDescriptor fd(
        static_cast<int>(::syscall(SYS_openat2, dirFd, entries.c_str(), &how, sizeof how)));
    if (fd) {
        return LinkCheck::noLink;
    }
    if (errno == ELOOP) {
        return LinkCheck::link;
    }
    if (errno == ENOSYS || errno == EPERM) {
        return LinkCheck::unsupported;
    }
    return LinkCheck::noLink;  // a missing entry: nothing below it is a link yet
}

enum class LastEntry { skipped, checked };

void refuseLinksBelow(const fs::path& root, const fs::path& joined, LastEntry lastEntry) {
    const std::string& text = joined.native();
    std::size_t rootLength = root.native().size();
    std::size_t end = lastEntry == LastEntry::checked ? text.size() : text.rfind('/');
    if (end == std::string::npos || end <= rootLength) {
        return;  // no entry to look at between the root and the end
    }
    std::string entries = text.substr(0, end);

    // Usually no link is anywhere on the way, and one call over the whole
    // path settles it. Only when there is one does it matter whether it lies
    // above the root (allowed) or below it.
    LinkCheck check = resolveWithoutLinks(AT_FDCWD, entries);
    if (check == LinkCheck::link) {
        FileDescriptor rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!rootFd) {
            return;  // no root yet: nothing below it exists
        }
        std::size_t relativeStart = text[rootLength] == '/' ? rootLength + 1 : rootLength;
        check = resolveWithoutLinks(rootFd.get(), text.substr(relativeStart, end - relativeStart));
    }
    if (check == LinkCheck::unsupported) {
        check = walkFindsLink(entries, rootLength) ? LinkCheck::link : LinkCheck::noLink;
    }
    if (check == LinkCheck::link) {
        throw UnsafePathError("path passes through a symbolic link", root, entries);
    }
}

template <typename Segments>
fs::path joinLexically(const fs::path& root, const Segments& segments) {
    if (root.empty()) {
        throw UnsafePathError("no root folder", root, "");
    }
    std::string joined = root.native();
    for (const auto& segment : segments) {
        checkSegment(segment, root);
        if (joined.back() != '/') {
            joined.push_back('/');
        }
        joined.append(segment);
    }
    if (joined.size() == root.native().size()) {
        throw UnsafePathError("no path below the root", root, "");
    }
    // Each added segment is a plain name (no separator, "." or ".."), so the
    // result lies strictly below the root by construction, whatever the root.
    return fs::path(std::move(joined));
}

// The folder `name` in the one open at `parent`, whose path is `path`: a link
// in its place is refused rather than followed, however it got there.
FileDescriptor openFolderNoFollow(int parent, const std::string& name, const fs::path& root,
                                  const fs::path& path) {
    FileDescriptor fd(
        ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        return fd;
    }
    const int error = errno;
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        throw UnsafePathError("path passes through a symbolic link", root, path.string());
    }
    throw fs::filesystem_error("open folder", path,
                               std::error_code(error, std::generic_category()));
}

template <typename Segments>
fs::path joinChecked(const fs::path& root, const Segments& segments, LastEntry lastEntry) {
    fs::path result = joinLexically(root, segments);
    refuseLinksBelow(root, result, lastEntry);
    return result;
}

}  // namespace

fs::path lexicalJoin(const fs::path& root, std::span<const std::string> segments) {
    return joinLexically(root, segments);
}

void refuseLinksOnTheWay(const fs::path& root, const fs::path& path) {
    refuseLinksBelow(root, path, LastEntry::skipped);
}

fs::path safeJoin(const fs::path& root, std::span<const std::string> segments) {
    return joinChecked(root, segments, LastEntry::skipped);
}

fs::path safeJoin(const fs::path& root, std::initializer_list<std::string_view> segments) {
    return joinChecked(root, segments, LastEntry::skipped);
}

fs::path safeJoinFolder(const fs::path& root, std::span<const std::string> segments) {
    return joinChecked(root, segments, LastEntry::checked);
}

fs::path safeJoinFolder(const fs::path& root, std::initializer_list<std::string_view> segments) {
    return joinChecked(root, segments, LastEntry::checked);
}

FileDescriptor openFolderBelow(const fs::path& root, std::span<const std::string> segments) {
    FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        const int error = errno;
        throw fs::filesystem_error("open folder", root,
                                   std::error_code(error, std::generic_category()));
    }
    fs::path path = root;
    for (const std::string& segment : segments) {
        checkSegment(segment, root);
        path /= segment;
        folder = openFolderNoFollow(folder.get(), segment, root, path);
    }
    return folder;
}

FileDescriptor makeFoldersBelow(const FileDescriptor& folder, const fs::path& folderPath,
                                std::span<const std::string> names) {
    FileDescriptor current(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) {
        const int error = errno;
        throw fs::filesystem_error("open folder", folderPath,
                                   std::error_code(error, std::generic_category()));
    }
    fs::path path = folderPath;
    for (const std::string& name : names) {
        checkSegment(name, folderPath);
        path /= name;
        if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            throw fs::filesystem_error("make folder", path,
                                       std::error_code(error, std::generic_category()));
        }
        current = openFolderNoFollow(current.get(), name, folderPath, path);
    }
    return current;
}

fs::path safeJoinRelative(const fs::path& root, std::string_view relativePath) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
        size_t slash = relativePath.find('/', start);
        segments.push_back(relativePath.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return joinChecked(root, segments, LastEntry::skipped);
}

}  // namespace tessaline::platform
