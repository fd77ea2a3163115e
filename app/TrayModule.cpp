#include "app/TrayModule.h"

#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <system_error>

namespace tessaline::app {

namespace fs = std::filesystem;

fs::path programFile(const fs::path& selfLink) {
    std::error_code noPath;
    fs::path program = fs::read_symlink(selfLink, noPath);
    if (program.is_absolute())
        return program;
    // Without /proc: the path exec was given, which a shell or a desktop
    // entry gives whole. A relative one would be read from the current
    // folder, where anyone may have put a program's neighbours.
    const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (started == nullptr || *started != '/')
        return {};
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(started, nullptr),
                                                               &std::free);
    return resolved != nullptr ? fs::path(resolved.get()) : fs::path();
}

fs::path trayModuleFile(const fs::path& program) {
    // The module's place relative to the program's folder is the same in the
    // build tree and in an installed tree.
    if (!program.is_absolute())
        return {};
    return program.parent_path() / TESSALINE_TRAY_MODULE;
}

int runTrayModule(int argc, char** argv, const fs::path& program) {
    const fs::path module = trayModuleFile(program);
    if (module.empty()) {
        std::cerr << "Cannot load the tray application: the program's own folder is unknown "
                     "(/proc/self/exe cannot be read)"
                  << std::endl;
        return 1;
    }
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
