#include "platform/fs/PrivateFile.h"

#include <unistd.h>

namespace tessaline::platform {

std::optional<std::string> privateFileProblem(const struct stat& status) {
    if (S_ISLNK(status.st_mode))
        return "is a symbolic link";
    if (!S_ISREG(status.st_mode))
        return "is not a regular file";
    if (status.st_uid != ::geteuid())
        return "belongs to another user";
    if (status.st_nlink > 1)
        return "has another name (a hard link)";
    return std::nullopt;
}

}  // namespace tessaline::platform
