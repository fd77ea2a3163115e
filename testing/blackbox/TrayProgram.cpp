/*
 * Starts an executable as a child process and follows it to its end. The constructor puts together
 * the environment and arguments and spawns the child; `exitStatus` polls for its end and keeps the
 * result in `status_`. That field is shared state: once it is set the process has been reaped, so
 * `signal` and the destructor leave its number alone.
 */
#include "testing/blackbox/TrayProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace tessaline::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path tessalineBinary() {
    return TESSALINE_BINARY;
}

// Changing or growing `strings` afterwards also invalidates the pointers, so fill it completely
// first.
std::vector<char*> execArray(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

TrayProgram::TrayProgram(const fs::path& home, std::vector<std::string> arguments,
                         std::vector<std::string> overrides, const fs::path& output,
                         const fs::path& executable) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        bool replaced = entry.starts_with("HOME=") || entry.starts_with("LSAN_OPTIONS=") ||
                        entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("XDG_DATA_HOME=");
        // The name is compared with its '=', so "FOO=1" replaces FOO but leaves FOOBAR. Each
        // override needs an '=': without one the prefix is empty and matches every variable.
        for (const std::string& override : overrides)
            replaced |= entry.starts_with(override.substr(0, override.find('=') + 1));
        if (!replaced)
            environment.emplace_back(entry);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    environment.push_back("LSAN_OPTIONS=suppressions=" TESSALINE_LSAN_SUPPRESSIONS);
    environment.push_back(kNoLeakCheckAtExit);
    environment.push_back("HOME=" + home.string());
    // The desktop entry the program installs stays in this HOME.
    environment.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    // Taken only after the last `push_back`, which may move the strings.
    std::vector<char*> envp = execArray(environment);
    const std::string program = executable.string();
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv = execArray(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: descriptor 1 must be open before 2 is made a copy of it.
    // Appending keeps what an earlier start wrote.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int failed =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawn` returns its error. Throwing here means the destructor never runs, so no signal
    // goes to an unset pid.
    if (failed != 0)
        throw std::runtime_error("cannot start the program");
}

TrayProgram::~TrayProgram() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Checks once before looking at the deadline, so a zero limit still notices an ended child. An end
// by SIGTERM (15) gives 143.
std::optional<int> TrayProgram::exitStatus(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

void TrayProgram::signal(int number) {
    if (!status_)
        ::kill(pid_, number);
}

bool TrayProgram::running() {
    return !exitStatus(0ms);
}

}  // namespace tessaline::testsupport
