#include "app/ui/TrayApplication.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/InstanceChannel.h"
#include "app/ui/TrayProgram.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/log/Log.h"

namespace tessaline::app::ui {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool hasDisplay() {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            return true;
    }
    // A platform chosen outright (offscreen, for one) needs no display.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return platform != nullptr && *platform != '\0' &&
           std::string_view(platform).find("xcb") == std::string_view::npos &&
           std::string_view(platform).find("wayland") == std::string_view::npos;
}

std::vector<std::string> urlArguments(int argc, char** argv) {
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("tessaline://"))
            urls.emplace_back(argv[i]);
    }
    return urls;
}

// The start ends when another start could take the workspace beside this
// one unnoticed.
int refuseUnguardedStart(const std::string& reason) {
    std::cerr << "Tessaline cannot make sure that only one copy of it runs, so it does not start: "
              << platform::escapeControlCharacters(reason) << std::endl;
    return 1;
}

}  // namespace

int runTrayApplication(int argc, char** argv) {
    if (!hasDisplay()) {
        std::cerr << "Tessaline's tray needs a display; `tessaline --mcp` runs headless."
                  << std::endl;
        return 1;
    }

    const fs::path home = core::WorkspacePaths::homeFolder();
    const std::vector<std::string> urls = urlArguments(argc, argv);
    std::vector<std::string> lines;
    for (const std::string& url : urls)
        lines.push_back("url " + url);
    if (lines.empty())
        lines.push_back("show");
    // Without a lock of its own a second tray would sync the same workspace
    // beside the first, and without a private folder another user could hold
    // the lock and take what is forwarded: then the tray does not start.
    InstancePaths paths;
    std::unique_ptr<InstanceLock> lock;
    try {
        paths = instancePaths(core::WorkspacePaths::ofHome(home).root());
        // The holder may be on its way out: then the lock is ours on a retry.
        for (int attempt = 0; attempt < 2 && !lock; ++attempt) {
            lock = InstanceLock::tryAcquire(paths.lock);
            if (lock)
                break;
            switch (forwardToInstance(paths, lines, 3s)) {
                case ForwardOutcome::delivered:
                    return 0;
                case ForwardOutcome::noAnswer:
                    std::cerr << "Tessaline is already running but did not answer; not starting "
                                 "a second one."
                              << std::endl;
                    return 1;
                case ForwardOutcome::notRunning:
                    break;
            }
        }
    } catch (const std::exception& error) {
        return refuseUnguardedStart(error.what());
    }
    if (!lock) {
        std::cerr << "Tessaline could not take its instance lock." << std::endl;
        return 1;
    }

    TrayProgram program(argc, argv, std::move(lock), paths, home, urls);
    if (program.channelFailure())
        return refuseUnguardedStart(*program.channelFailure());
    if (!program.started())
        return 1;
    return program.run();
}

}  // namespace tessaline::app::ui
