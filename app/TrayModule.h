#pragma once

// The tray application is a module of its own, loaded only when the program
// starts in tray mode: MCP mode, which agents start often, never maps Qt,
// X11, GLib, the secret store, libcurl or ICU. The program and its module are
// the same process, so its PID, arguments and environment, its instance lock
// and /proc/self/exe (the desktop entry's Exec) stay the program's own.

#include <filesystem>

namespace tessaline::app {

// The entry the module exports, with C linkage so it is found by this name.
inline constexpr const char* kTrayModuleEntry = "tessaline_run_tray";
using TrayModuleEntry = int (*)(int argc, char** argv);

// The running program's own file, absolute: what `selfLink` (the kernel's
// link to it) names, else the path the program was started by when that was
// absolute, its links resolved; empty when neither tells.
std::filesystem::path programFile(const std::filesystem::path& selfLink = "/proc/self/exe");

// Where the module is installed beside the program at `program`; empty
// unless `program` is absolute, so the module is never looked for from the
// current folder.
std::filesystem::path trayModuleFile(const std::filesystem::path& program);

// Loads the module from where it is installed beside `program` and runs the
// tray application; returns the process's exit status. A module that cannot
// be loaded, or found, is reported on standard error with status 1.
int runTrayModule(int argc, char** argv, const std::filesystem::path& program);
inline int runTrayModule(int argc, char** argv) {
    return runTrayModule(argc, argv, programFile());
}

}  // namespace tessaline::app

// Defined by the module: runs the tray application.
extern "C" int tessaline_run_tray(int argc, char** argv);
