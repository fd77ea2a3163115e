#pragma once

// A walk over a folder tree that opens every entry relative to its folder's
// descriptor: one path lookup per entry instead of one per path component,
// and no entry is reached through a link, wherever links lie in the tree.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaline::platform {

struct WalkEntry {
    // The entry's folder, open for the visit only: read the entry with
    // openat-style calls on it (readRegularFileAt) rather than by path.
    int folder;
    std::string_view name;  // NUL-terminated
    std::string_view path;  // the root's path (no trailing "/"), then "/" and the names below it
    std::string_view relativePath;    // the names below the root, joined by "/"
    std::filesystem::file_type type;  // of the entry itself; links are not followed
};

enum class WalkStep {
    next,
    // For a folder: leave its contents out.
    skipContents,
    // End the whole walk.
    stop,
};

// A folder or entry the walk could not read; the walk goes on with the rest.
struct WalkError {
    std::string path;
    std::error_code error;
};

// Calls visit with every entry below root whose name is not hidden (does not
// begin with "."), a folder before its contents, each folder's entries in the
// order the file system lists them and each sub-folder walked where it is
// met. Hidden folders are not entered, links are reported as links and never
// followed. Entries that vanish during the walk are passed over; any other
// failure below the root goes to onError (when given) and the walk goes on.
// Throws std::filesystem::filesystem_error when root itself cannot be opened
// as a folder.
void walkFolder(const std::filesystem::path& root,
                const std::function<WalkStep(const WalkEntry&)>& visit,
                const std::function<void(const WalkError&)>& onError = nullptr);

}  // namespace tessaline::platform
