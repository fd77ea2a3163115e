// `make demo`: the tray application against a fake cloud on 127.0.0.1, in a
// throwaway HOME, on a private session bus with a throwaway keyring, so that
// nothing reaches the member's own workspace, keyring or desktop entries. The
// member's display and browser stay in use: Sign In opens the browser on the
// fake's sign-in page, which signs in at once.
//
//   tessaline-demo [--home DIR] [--edit-every SECONDS]
//
// The home is emptied at every start: the fake cloud lives in memory, so a
// workspace from an earlier run would hold items this cloud never knew.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/FakeCloud.h"
#include "testing/demo/DemoOrganization.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessaline::testsupport::FakeCloud;

// Marks a folder as a demo home, so only such a folder is ever emptied.
constexpr const char* kHomeMarker = ".tessaline-demo-home";

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The same test the program makes: a display, or a Qt platform that needs none.
bool hasDisplay() {
    if (!variable("DISPLAY").empty() || !variable("WAYLAND_DISPLAY").empty())
        return true;
    const std::string platform = variable("QT_QPA_PLATFORM");
    return !platform.empty() && platform.find("xcb") == std::string::npos &&
           platform.find("wayland") == std::string::npos;
}

std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::optional<fs::path> onPath(const std::string& program) {
    std::istringstream folders(variable("PATH"));
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty())
            continue;
        const fs::path candidate = fs::path(folder) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// Empties the demo home, refusing any folder that is not one (a mistyped
// --home must never cost the member a folder).
bool freshHome(const fs::path& home) {
    std::error_code error;
    if (fs::exists(home, error) && !fs::is_empty(home, error) &&
        !fs::exists(home / kHomeMarker, error)) {
        std::cerr << "tessaline-demo: " << home.string()
                  << " is not empty and is no demo home; choose another --home." << std::endl;
        return false;
    }
    fs::remove_all(home, error);
    fs::create_directories(home / "bin", error);
    std::ofstream(home / kHomeMarker) << "Emptied at every start of the demo.\n";
    return !error;
}

// The program runs in the demo home, but Sign In and Open Folder belong in
// the member's own session: their browser with its profile, their file
// manager. This opener puts the member's home, folders and bus back.
void writeOpener(const fs::path& home, const fs::path& realOpener) {
    std::string unset;
    std::string restore;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}) {
        if (const char* value = std::getenv(name))
            restore += std::string(name) + "=" + shellQuoted(value) + " ";
        else
            unset += std::string("-u ") + name + " ";
    }
    const fs::path opener = home / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "exec env " << unset << restore << shellQuoted(realOpener.string())
                          << " \"$@\"\n";
    fs::permissions(opener, fs::perms::owner_all);
}

// Edits an item on the cloud at every interval until stopped.
class Editor {
  public:
    Editor(FakeCloud& cloud, std::chrono::seconds interval)
        : thread_([&cloud, interval, this](std::stop_token stop) {
              for (std::uint64_t round = 0;; ++round) {
                  std::unique_lock lock(mutex_);
                  wake_.wait_for(lock, stop, interval, [] { return false; });
                  if (stop.stop_requested())
                      return;
                  const std::string edited = tessaline::testsupport::editDemoItem(cloud, round);
                  if (!edited.empty())
                      std::cout << "Demo: " << edited << " was edited on the cloud." << std::endl;
              }
          }) {}

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

pid_t readPid(const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return in ? pid : 0;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path home = TESSALINE_DEMO_HOME;
    std::chrono::seconds editInterval(60);
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--home" && i + 1 < argc) {
            home = argv[++i];
        } else if (argument == "--edit-every" && i + 1 < argc) {
            editInterval = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
        } else {
            std::cerr << "usage: tessaline-demo [--home DIR] [--edit-every SECONDS]" << std::endl;
            return 2;
        }
    }
    if (!hasDisplay()) {
        std::cerr << "The demo shows the tray application, which needs a display: run it in a "
                     "desktop session (DISPLAY or WAYLAND_DISPLAY). `tessaline --mcp` runs "
                     "headless."
                  << std::endl;
        return 1;
    }
    home = fs::absolute(home).lexically_normal();
    // A second demo would empty the home under the running one.
    std::error_code ignored;
    fs::create_directories(home.parent_path(), ignored);
    const fs::path lockFile = home.string() + ".lock";
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "A demo already runs in " << home.string()
                  << "; end it first (Ctrl+C, or Quit in its menu)." << std::endl;
        return 1;
    }
    const std::optional<fs::path> realOpener = onPath("xdg-open");
    if (!freshHome(home))
        return 1;
    if (realOpener)
        writeOpener(home, *realOpener);

    // Signals are taken by this thread alone; the program gets its own mask back.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    FakeCloud cloud;
    const auto organization = tessaline::testsupport::seedDemoOrganization(cloud);
    // No release newer than the program: its update check finds it up to date.
    cloud.setUpdateFeed(
        "<rss version=\"2.0\"><channel><title>Tessaline</title><item><title>Tessaline 0.1"
        "</title><version>0.1</version></item></channel></rss>");
    Editor editor(cloud, editInterval);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string name(text.substr(0, text.find('=')));
        if (name != "HOME" && name != "PATH" && name != "SUPABASE_URL" &&
            name != "SUPABASE_ANON_KEY" && name != "TESSALINE_UPDATE_FEED_URL" &&
            name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_CACHE_HOME" &&
            name != "XDG_STATE_HOME")
            environment.emplace_back(text);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    environment.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    environment.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
    environment.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    environment.push_back("PATH=" + (home / "bin").string() + ":" + variable("PATH"));
    environment.push_back("SUPABASE_URL=" + cloud.baseURL());
    environment.push_back("SUPABASE_ANON_KEY=" + cloud.anonKey());
    environment.push_back("TESSALINE_UPDATE_FEED_URL=" + cloud.updateFeedURL());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The wrapper's shell writes its own pid and becomes the program, so the
    // program's pid is known to stop it alone and let the wrapper clean up.
    const fs::path pidFile = home / "tessaline.pid";
    std::vector<std::string> arguments = {TESSALINE_WITH_KEYRING,
                                          "--keep-display",
                                          "/bin/sh",
                                          "-c",
                                          "echo $$ >\"$0\" && exec \"$@\"",
                                          pidFile.string(),
                                          TESSALINE_DEMO_PROGRAM};
    std::vector<char*> argvOut;
    for (std::string& argument : arguments)
        argvOut.push_back(argument.data());
    argvOut.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A group of its own: the terminal's Ctrl+C reaches the demo alone, which
    // then ends the program in order, before the bus and keyring go.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t wrapper = 0;
    const int failed =
        ::posix_spawn(&wrapper, argvOut[0], nullptr, &attributes, argvOut.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        std::cerr << "tessaline-demo: cannot start " << TESSALINE_WITH_KEYRING << ": "
                  << std::strerror(failed) << std::endl;
        return 1;
    }

    std::cout << "Tessaline demo: a fake cloud at " << cloud.baseURL() << " holds \""
              << organization.name << "\" (" << organization.spaces << " spaces, "
              << organization.items << " items, " << organization.members << " members).\n"
              << "Home of this run (emptied at every start): " << home.string() << "\n"
              << "Workspace: " << (home / "Tessaline").string() << "\n"
              << "Sign In opens your browser on the fake's sign-in page, which signs you in at "
                 "once.\n"
              << "An item changes on the cloud every " << editInterval.count()
              << " seconds. Ctrl+C or Quit in the menu ends the demo." << std::endl;

    int status = 1;
    int stopRequests = 0;
    for (;;) {
        int number = 0;
        if (sigwait(&signals, &number) != 0)
            continue;
        if (number == SIGCHLD) {
            int raw = 0;
            const pid_t ended = ::waitpid(wrapper, &raw, WNOHANG);
            if (ended == wrapper) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            continue;
        }
        // The program stops like on Quit (it lets a running sync end, for at
        // most 10 seconds); a second request does not wait.
        if (++stopRequests == 1) {
            std::cout << "Demo: stopping Tessaline..." << std::endl;
            const pid_t program = readPid(pidFile);
            ::kill(program > 0 ? program : -wrapper, SIGTERM);
        } else {
            ::kill(-wrapper, SIGKILL);
        }
    }
    cloud.stop();
    std::cout << "Demo: ended (Tessaline exited with " << status << ")." << std::endl;
    return status;
}
