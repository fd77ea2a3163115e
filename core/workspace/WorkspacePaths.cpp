#include "core/workspace/WorkspacePaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/fs/HomeFolder.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Another user who can enter the folder could hold the lock and the socket
// before us and be handed what a second start forwards, sign-in codes
// included; so it must be a real folder of ours that nobody else can enter.
void requirePrivateFolder(const fs::path& folder, const std::string& named) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throwErrno("cannot examine " + named);
    std::string fault;
    if (S_ISLNK(info.st_mode))
        fault = "is a link";
    else if (!S_ISDIR(info.st_mode))
        fault = "is not a folder";
    else if (info.st_uid != ::geteuid())
        fault = "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    else if ((info.st_mode & 0777) != 0700)
        fault = "has mode " + octal(info.st_mode) + ", not 0700";
    if (!fault.empty())
        throw std::runtime_error(named + " " + fault + ": it is not a private folder of this user");
}

fs::path privateFallbackFolder() {
    const fs::path folder = "/tmp/tessaline-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // Whatever the umask took away: the folder is ours and 0700.
        if (::chmod(folder.c_str(), 0700) != 0)
            throwErrno("cannot make " + folder.string() + " private");
    } else if (errno != EEXIST) {
        throwErrno("cannot create " + folder.string());
    }
    requirePrivateFolder(folder, folder.string());
    return folder;
}

}  // namespace

fs::path WorkspacePaths::homeFolder() {
    fs::path home = platform::homeFolder();
    return home.empty() ? fs::current_path() : home;
}

WorkspacePaths WorkspacePaths::ofMember() {
    return ofHome(homeFolder());
}

WorkspacePaths WorkspacePaths::ofHome(const fs::path& home) {
    return WorkspacePaths(home / kRootName);
}

WorkspacePaths::InstanceFiles WorkspacePaths::instanceFiles() const {
    fs::path folder;
    struct stat info {};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime == '/' && ::lstat(runtime, &info) == 0) {
        // Without its trailing separator, which would have a link followed.
        folder = fs::path(runtime).lexically_normal();
        if (!folder.has_filename() && folder.has_relative_path())
            folder = folder.parent_path();
        requirePrivateFolder(folder, "$XDG_RUNTIME_DIR (" + folder.string() + ")");
    } else {
        folder = privateFallbackFolder();
    }
    fs::path root = root_.lexically_normal();
    if (!root.has_filename())
        root = root.parent_path();
    const std::string name = "tessaline-" + platform::sha256Hex(root.string()).substr(0, 16);
    return {folder / (name + ".lock"), folder / (name + ".sock")};
}

}  // namespace tessaline::core
