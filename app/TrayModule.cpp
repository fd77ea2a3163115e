#include "app/TrayModule.h"

#include <dlfcn.h>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace tessaline::app {

int runTrayModule(int argc, char** argv) {
    // The module's place relative to the program's folder is the same in the
    // build tree and in an installed tree.
    std::error_code noPath;
    const std::filesystem::path module =
        std::filesystem::read_symlink("/proc/self/exe", noPath).parent_path() /
        TESSALINE_TRAY_MODULE;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle != nullptr ? ::dlsym(handle, kTrayModuleEntry) : nullptr;
    if (entry == nullptr) {
        const char* reason = ::dlerror();
        std::cerr << "Cannot load the tray application: "
                  << (reason != nullptr ? reason : module.string()) << std::endl;
        return 1;
    }
    return reinterpret_cast<TrayModuleEntry>(entry)(argc, argv);
}

}  // namespace tessaline::app
