#include "app/MenuCommands.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "app/ChildProcess.h"

namespace tessaline::app {

namespace fs = std::filesystem;

#ifndef TESSALINE_WORKSPACE_APP_URL
#define TESSALINE_WORKSPACE_APP_URL ""
#endif
#ifndef TESSALINE_WEB_URL
#define TESSALINE_WEB_URL ""
#endif

MenuState menuStateOf(const AppState& state) {
    MenuState menu;
    menu.signedIn = state.authState().isAuthenticated();
    switch (state.syncState().kind) {
        case AppSyncStatus::Kind::idle:
            menu.sync = MenuState::Sync::idle;
            break;
        case AppSyncStatus::Kind::syncing:
            menu.sync = MenuState::Sync::syncing;
            break;
        case AppSyncStatus::Kind::error:
            menu.sync = MenuState::Sync::error;
            menu.syncErrorMessage = state.syncState().message;
            break;
    }
    if (state.currentOrg())
        menu.organizationName = state.currentOrg()->name;
    menu.lastSyncTime = state.lastSyncTime();
    menu.pendingUploads = state.pendingUploads();
    menu.authError = state.authError();
    menu.lastUploadError = state.lastUploadError();
    if (const desktop::UpdateManager* updates = state.updateManager()) {
        menu.updateAvailable = updates->updateAvailable();
        menu.latestVersion = updates->latestVersion();
    }
    return menu;
}

std::string workspaceAppAddress() {
    return TESSALINE_WORKSPACE_APP_URL;
}
std::string serviceWebAddress() {
    return TESSALINE_WEB_URL;
}

void openInDesktop(const std::string& target, const platform::Logger& print,
                   std::weak_ptr<platform::MainQueue> mainQueue,
                   std::function<void(const std::string& target)> failed) {
    std::thread([target, print, mainQueue = std::move(mainQueue), failed = std::move(failed)] {
        std::string problem;
        pid_t pid = 0;
        try {
            pid = startProgram({"xdg-open", target});
        } catch (const std::system_error& error) {
            problem = "no program to open it (xdg-open: " + error.code().message() + ")";
        }
        if (problem.empty()) {
            // Openers that hand over to a running program return at once;
            // one still running after 5 seconds is showing the target.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            pid_t done = 0;
            while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (done == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                problem = "xdg-open failed";
            if (done == 0) {
                // Reaped when it ends, without holding this thread.
                std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
            }
        }
        if (problem.empty())
            return;
        print("Could not open " + target + ": " + problem);
        if (auto queue = mainQueue.lock(); queue && failed)
            queue->post([failed, target] { failed(target); });
    }).detach();
}

void openWorkspace(const std::optional<fs::path>& workspacePath, const platform::Logger& print,
                   const Opener& open) {
    if (!workspacePath) {
        print("openWorkspace: no workspacePath set");
        return;
    }
    const std::string path = workspacePath->string();
    std::error_code error;
    if (!fs::exists(fs::symlink_status(*workspacePath, error)) &&
        fs::create_directories(*workspacePath, error) && !error) {
        print("Created workspace directory: " + path);
    }
    print("Opening workspace: " + path);
    open(path);
}

void openWorkspaceApp(const std::string& address, const Opener& open) {
    if (!address.empty())
        open(address);
}

}  // namespace tessaline::app
