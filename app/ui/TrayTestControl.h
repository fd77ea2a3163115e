#pragma once

// What the tests ask of a running tray over the instance channel: press a row
// of the menu, grab the screen, tell the icon from the window, read the menu.
// Only a tray started with TESSALINE_TEST_CONTROL=1 listens to these lines.

#include <functional>
#include <string>

#include "app/InstanceChannel.h"
#include "app/MenuModel.h"
#include "platform/time/MainQueue.h"

namespace tessaline::app::ui {

class Tray;

// Whether the environment turns the test control on.
bool testControlRequested();

// The answer to a press, grab, state or menu request, worked out on the UI
// thread; empty when it does not come within 2 s, and for any other request.
std::string answerTestControl(const InstanceRequest& request, platform::MainQueue& queue,
                              Tray& tray, std::function<void(MenuAction)> perform);

}  // namespace tessaline::app::ui
