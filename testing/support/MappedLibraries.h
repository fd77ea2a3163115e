#pragma once

// Test support: the shared libraries a running process has mapped, read from
// /proc/<pid>/maps, for the checks and benchmarks of what a mode loads.

#include <sys/types.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace tessaline::testsupport {

// The distinct mapped files whose name is a shared object's ("libc.so.6",
// "ld-linux-x86-64.so.2"); empty when the process is gone.
inline std::set<std::string> mappedLibraries(pid_t pid) {
    static const std::regex sharedObject(R"(\.so(\.[0-9.]+)?$)");
    std::set<std::string> libraries;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // address perms offset device inode [path]
        std::istringstream fields(line);
        std::string address, perms, offset, device, inode, path;
        fields >> address >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        if (path.starts_with("/")) {
            std::string name = path.substr(path.rfind('/') + 1);
            if (std::regex_search(name, sharedObject))
                libraries.insert(path);
        }
    }
    return libraries;
}

}  // namespace tessaline::testsupport
