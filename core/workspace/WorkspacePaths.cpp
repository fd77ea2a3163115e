#include "core/workspace/WorkspacePaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

fs::path privateFallbackFolder() {
    const fs::path folder = "/tmp/tessaline-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throwErrno("cannot create " + folder.string());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        throwErrno("cannot examine " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                folder.string() + " is not a private folder of this user");
    }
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
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime == '/' && fs::is_directory(runtime)) {
        folder = runtime;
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
