#pragma once

// The built program started as its members start it, as a child process with
// its own HOME: standard output and standard error go to one file, the
// environment is this process's with the given overrides. The demo that
// wraps the program starts the same way.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::testsupport {

// The environment entry that turns off the leak check at exit of a tray
// program started by a test. Once the tray is a library loaded at run time,
// the leak checker's tracer of this toolchain now and then faults at exit
// ("Tracer caught signal 11") and fails a clean quit with status 1. The
// tray's code stays leak-checked in the tests that run it in process.
inline constexpr const char* kNoLeakCheckAtExit = "ASAN_OPTIONS=detect_leaks=0";

// The program under test, as the build made it.
std::filesystem::path tessalineBinary();

// The null-ended array of pointers into `strings` that exec takes; `strings`
// must outlive it.
std::vector<char*> execArray(std::vector<std::string>& strings);

class TrayProgram {
  public:
    // `overrides` are "NAME=value" entries replacing this process's; HOME,
    // XDG_DATA_HOME (the desktop entry stays in that HOME) and the leak
    // checker's suppressions are always set.
    TrayProgram(const std::filesystem::path& home, std::vector<std::string> arguments,
                std::vector<std::string> overrides, const std::filesystem::path& output,
                const std::filesystem::path& executable = tessalineBinary());
    ~TrayProgram();
    TrayProgram(const TrayProgram&) = delete;
    TrayProgram& operator=(const TrayProgram&) = delete;

    // The exit status once the program has ended (128 + the signal when a
    // signal ended it), waiting at most `limit`.
    std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void signal(int number);
    bool running();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tessaline::testsupport
