#pragma once

// What the tray's rows do beyond calling AppState: the menu state read from
// AppState, opening the workspace folder and the web workspace. No Qt here.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/AppState.h"
#include "app/ChildReaper.h"
#include "app/MenuModel.h"
#include "platform/log/Log.h"
#include "platform/time/MainQueue.h"

namespace tessaline::app {

// The menu's view of the application state. Main thread.
MenuState menuStateOf(const AppState& state);

// The service's web workspace address: a build setting beside the backend
// URL; empty in a source checkout.
std::string workspaceAppAddress();
// The service's web address shown in the About alert; empty when not set.
std::string serviceWebAddress();

// Opens a folder or address with the desktop's handler (xdg-open), which
// `reaper` reaps when it ends. When there is no opener, or it fails within 5
// seconds, a line is printed and `failed` runs on the main queue with the
// target; an opener still running after 5 seconds has handed the target on.
void openInDesktop(ChildReaper& reaper, const std::string& target, const platform::Logger& print,
                   std::weak_ptr<platform::MainQueue> mainQueue,
                   std::function<void(const std::string& target)> failed);

using Opener = std::function<void(const std::string& target)>;

// Opens the workspace folder, creating it first when nothing is there.
// `print` carries the "[TVX] " prefix.
void openWorkspace(const std::optional<std::filesystem::path>& workspacePath,
                   const platform::Logger& print, const Opener& open);

// Opens the web workspace; an empty address opens nothing.
void openWorkspaceApp(const std::string& address, const Opener& open);

}  // namespace tessaline::app
