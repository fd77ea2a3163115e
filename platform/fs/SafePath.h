#pragma once

// The one way to turn names that come from the cloud, from files or from
// agents into paths below a root folder. std::filesystem::path::operator/
// drops its left side when the right side is absolute, and "a/../.." climbs
// out; both are refused here instead of joined.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fs/FileDescriptor.h"

namespace tessaline::platform {

// A name that cannot become a path segment, or a path that would leave its
// root. A filesystem_error (errc::invalid_argument) so that callers handling
// file errors per item handle this one the same way.
class UnsafePathError : public std::filesystem::filesystem_error {
  public:
    UnsafePathError(const std::string& reason, const std::filesystem::path& root,
                    const std::string& offending);
    const std::string& offending() const { return offending_; }

  private:
    std::string offending_;
};

// Why a single path segment is refused, or nothing when it is usable: empty,
// ".", "..", holding "/" or a NUL character (absolute paths hold "/").
std::optional<std::string> segmentProblem(std::string_view segment);

// Throws UnsafePathError when segmentProblem has an answer.
void checkSegment(std::string_view segment, const std::filesystem::path& root = {});

// root/segments[0]/segments[1]/... after checking every segment. At least one
// segment is required; as each is a plain name, the result lies strictly
// below root (isStrictlyBelow holds). The folders below root that already
// exist are looked at: a path that passes through a symbolic link is refused,
// since the link could lead anywhere.
std::filesystem::path safeJoin(const std::filesystem::path& root,
                               std::span<const std::string> segments);
std::filesystem::path safeJoin(const std::filesystem::path& root,
                               std::initializer_list<std::string_view> segments);

// root/segments[0]/... with every segment checked as safeJoin checks it, but
// nothing on disk looked at: for decisions made before any file is touched.
// Whoever then touches the path checks it with refuseLinksOnTheWay.
std::filesystem::path lexicalJoin(const std::filesystem::path& root,
                                  std::span<const std::string> segments);
// Throws UnsafePathError when an existing folder between `root` and the last
// entry of `path` (a path below root) is a symbolic link.
void refuseLinksOnTheWay(const std::filesystem::path& root, const std::filesystem::path& path);

// As safeJoin, for a folder that files are written into or that is walked or
// created: the last entry is looked at too, so the result is no link either.
std::filesystem::path safeJoinFolder(const std::filesystem::path& root,
                                     std::span<const std::string> segments);
std::filesystem::path safeJoinFolder(const std::filesystem::path& root,
                                     std::initializer_list<std::string_view> segments);

// The folder root/segments[0]/... opened (O_PATH): each segment checked as
// safeJoin checks it and opened in the one before it, never through a link.
// What is then made or written through the descriptor lands in the folder
// as found, wherever it moves meanwhile, and never in one made again at its
// old path. The root itself may be a link: the member chose it. Throws
// UnsafePathError when an entry below the root is a link, and
// filesystem_error otherwise (errc::no_such_file_or_directory when an entry
// is missing).
FileDescriptor openFolderBelow(const std::filesystem::path& root,
                               std::span<const std::string> segments);

// The folder names[0]/names[1]/... below the one open at `folder` (whose
// path `folderPath` is, for messages only), each made when missing and
// opened as openFolderBelow opens it. Throws as openFolderBelow does.
FileDescriptor makeFoldersBelow(const FileDescriptor& folder,
                                const std::filesystem::path& folderPath,
                                std::span<const std::string> names);

// root joined with a relative path text "a/b/c": refused when it begins with
// "/" or has an empty, "." or ".." segment.
std::filesystem::path safeJoinRelative(const std::filesystem::path& root,
                                       std::string_view relativePath);

// Whether `path` lies strictly below `root`, comparing the normalised paths
// component by component (no file is touched).
bool isStrictlyBelow(const std::filesystem::path& root, const std::filesystem::path& path);

// The path of `path` below `root` as "a/b/c", or nothing when it does not lie
// strictly below root.
std::optional<std::string> relativeBelow(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

}  // namespace tessaline::platform
