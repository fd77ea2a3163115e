/*
 * Sweeps a folder tree for leftover temporary files, choosing them by name, then type, then age.
 * Filesystem errors go into error codes: one from the walk ends it, one from an entry skips that
 * entry.
 */
#include "platform/fs/StaleTemporaryFiles.h"

#include <algorithm>
#include <system_error>

namespace tessaline::platform {
namespace fs = std::filesystem;

bool isAtomicFileTemporaryName(std::string_view name) {
    constexpr std::string_view kFixed = ".tessaline-tmp";
    if (name == kFixed)
        return true;
    constexpr std::string_view kRandomPrefix = ".tessaline-tmp-";
    if (!name.starts_with(kRandomPrefix))
        return false;
    std::string_view digits = name.substr(kRandomPrefix.size());
    // A seventeenth digit or an upper-case letter makes it some other file's name.
    return digits.size() == 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::vector<fs::path> removeStaleTemporaryFiles(const fs::path& root,
                                                std::chrono::seconds minimumAge) {
    std::vector<fs::path> removed;
    std::error_code error;
    // Directory links are listed but not entered, so nothing outside the root is reached.
    fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                          error);
    if (error)
        return removed;
    // Fixed once before the walk, so a file written during the sweep is newer than the cutoff. One
    // modified exactly at the cutoff is removed.
    const fs::file_time_type cutoff = fs::file_time_type::clock::now() - minimumAge;
    for (fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error)
            break;  // the iterator has ended
        const fs::directory_entry& entry = *walk;
        if (!isAtomicFileTemporaryName(entry.path().filename().native()))
            continue;
        std::error_code entryError;
        // Looks at the link itself, not its target. A failed query does not give the type regular,
        // so that entry is skipped too.
        if (entry.symlink_status(entryError).type() != fs::file_type::regular)
            continue;
        fs::file_time_type modified = fs::last_write_time(entry.path(), entryError);
        if (entryError || modified > cutoff)
            continue;
        // Returns false when the file has vanished meanwhile, which is then not reported as
        // removed.
        if (fs::remove(entry.path(), entryError) && !entryError)
            removed.push_back(entry.path());
    }
    return removed;
}

}  // namespace tessaline::platform
