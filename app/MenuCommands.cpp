/*
 * Turns the application state into the menu's plain data and carries out the rows that open
 * something. openWorkspace and openWorkspaceApp only decide whether and what to open and pass the
 * target to an Opener; openInDesktop does the actual launch and has a ChildReaper follow the
 * process. A failed launch is printed at once, while the caller's callback is posted to the main
 * queue.
 */
#include "app/MenuCommands.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "app/ChildProcess.h"

namespace tessaline::app {

namespace fs = std::filesystem;

#ifndef TESSALINE_WORKSPACE_APP_URL
// The build may define either address; without a definition it is empty, and openWorkspaceApp then
// opens nothing.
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
            // Copied in the error state only; otherwise the message keeps its empty default.
            menu.syncErrorMessage = state.syncState().message;
            break;
    }
    if (state.currentOrg())
        menu.organizationName = state.currentOrg()->name;
    menu.lastSyncTime = state.lastSyncTime();
    menu.pendingUploads = state.pendingUploads();
    menu.authError = state.authError();
    menu.lastUploadError = state.lastUploadError();
    // Without an update manager the defaults stay: no update available and no latest version.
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

void openInDesktop(ChildReaper& reaper, const std::string& target, const platform::Logger& print,
                   std::weak_ptr<platform::MainQueue> mainQueue,
                   std::function<void(const std::string& target)> failed) {
    // Owns copies of all it needs, because the reaper may call it after openInDesktop has
    // returned.
    auto report = [target, print, mainQueue = std::move(mainQueue),
                   failed = std::move(failed)](const std::string& problem) {
        print("Could not open " + target + ": " + problem);
        // The weak pointer lets a late report arrive after the queue is gone: the line is still
        // printed, and the callback is dropped.
        if (auto queue = mainQueue.lock(); queue && failed)
            queue->post([failed, target] { failed(target); });
    };
    pid_t pid = 0;
    try {
        pid = startProgram({"xdg-open", target});
    } catch (const std::system_error& error) {
        report("no program to open it (xdg-open: " + error.code().message() + ")");
        return;
    }
    // Openers that hand over to a running program return at once; one still
    // running after 5 seconds is showing the target.
    const auto started = std::chrono::steady_clock::now();
    try {
        reaper.watch(pid, [report, started](int status) {
            // Both conditions must hold to report: exit status 3 after 1 second is a failure, the
            // same status after 6 seconds is not. Death by a signal counts as failure too, since
            // WIFEXITED is then false.
            if (std::chrono::steady_clock::now() - started < std::chrono::seconds(5) &&
                !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                report("xdg-open failed");
        });
    } catch (const std::system_error& error) {
        // The opener has already started here, so this is only printed and `failed` does not run.
        print("Cannot follow the opener of " + target + ": " + error.what());
    }
}

void openWorkspace(const std::optional<fs::path>& workspacePath, const platform::Logger& print,
                   const Opener& open) {
    if (!workspacePath) {
        print("openWorkspace: no workspacePath set");
        return;
    }
    const std::string path = workspacePath->string();
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as present and is left
    // alone. When creating fails, the path is still handed to the opener, whose failure is then
    // what gets reported.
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
