/*
 * Tries the environment, then the user database, taking an answer only if it begins with "/".
 */
#include "platform/fs/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tessaline::platform {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return home;
    if (const passwd* user = ::getpwuid(::getuid());
        user != nullptr && user->pw_dir != nullptr && *user->pw_dir == '/') {
        // Returning a path copies the text out of getpwuid's storage, which a later call may
        // overwrite.
        return user->pw_dir;
    }
    return {};
}

}  // namespace tessaline::platform
