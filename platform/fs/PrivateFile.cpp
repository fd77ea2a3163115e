#include "platform/fs/PrivateFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::optional<std::string> privateFileProblemAt(const char* path) {
    struct stat status {};
    if (::lstat(path, &status) == 0)
        return privateFileProblem(status);
    if (errno == ENOENT)
        return std::nullopt;
    return std::string("cannot be looked at: ") + std::strerror(errno);
}

}  // namespace tessaline::platform
