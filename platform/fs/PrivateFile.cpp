/*
 * Judges files by their status alone and, for a folder, makes a probe file to learn which owner
 * new files get; both go through isAcceptedOwner, so the two answers follow one rule.
 */
#include "platform/fs/PrivateFile.h"

#include <unistd.h>

#include "platform/fs/AtomicFile.h"

namespace tessaline::platform {

bool isAcceptedOwner(uid_t owner, const struct stat& folder) {
    return owner == ::geteuid() || owner == folder.st_uid;
}

std::optional<std::string> privateFileProblem(const struct stat& file, const struct stat& folder) {
    // Needs a status that describes the link itself, as stat(2) would describe its target. Tested
    // first because a link is not a regular file either and would get the less exact reason.
    if (S_ISLNK(file.st_mode))
        return "is a symbolic link";
    if (!S_ISREG(file.st_mode))
        return "is not a regular file";
    if (!isAcceptedOwner(file.st_uid, folder))
        return "belongs to another user";
    if (file.st_nlink > 1)
        return "has another name (a hard link)";
    return std::nullopt;
}

std::optional<uid_t> refusedOwnerOfNewFiles(const std::filesystem::path& folder) {
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0)
        return std::nullopt;
    try {
        // AtomicFile's temporary name: one a crash leaves behind is removed
        // with the others.
        AtomicFile probe(folder / "owner");
        struct stat status {};
        // Asks through the open descriptor, so the owner is that of the file just made, whatever
        // stands at its path.
        if (::fstat(probe.descriptor(), &status) != 0 ||
            isAcceptedOwner(status.st_uid, folderStatus))
            return std::nullopt;
        return status.st_uid;
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace tessaline::platform
