/*
 * Answers the tests' requests to a running tray by carrying each one over to the UI thread, where
 * the model, the screen and the tray are read. The caller blocks meanwhile, so it has to be on
 * another thread: on the UI thread it would wait for work that cannot start.
 */
#include "app/ui/TrayTestControl.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string_view>

#include "app/ui/Tray.h"

namespace tessaline::app::ui {
namespace {

using namespace std::chrono_literals;

// Runs `work` on the UI thread and waits for its answer, at most 2 s.
std::string askMain(platform::MainQueue& queue, std::function<std::string()> work) {
    // Shared with the posted work, which may still run after the caller has given up and must then
    // find the promise alive.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    queue.post([promise, work = std::move(work)] { promise->set_value(work()); });
    // A timeout does not withdraw the work: a press may still be performed after the empty answer.
    return answer.wait_for(2s) == std::future_status::ready ? answer.get() : std::string();
}

}  // namespace

bool testControlRequested() {
    const char* value = std::getenv("TESSALINE_TEST_CONTROL");
    return value != nullptr && std::string_view(value) == "1";
}

// The queued work refers to the tray itself, so the tray must live until that work has run, even
// past a timeout. Texts from the request are copied.
std::string answerTestControl(const InstanceRequest& request, platform::MainQueue& queue,
                              Tray& tray, std::function<void(MenuAction)> perform) {
    switch (request.kind) {
        case InstanceRequest::Kind::press:
            return askMain(
                queue,
                [&tray, perform = std::move(perform), title = request.argument]() -> std::string {
                    // The title is looked up when the work runs, so it is matched against the
                    // model of that moment.
                    const auto action = actionForTitle(tray.model(), title);
                    if (!action)
                        return "no such row";
                    perform(*action);
                    return "ok";
                });
        case InstanceRequest::Kind::grab:
            // The whole screen as a member sees it, for the display tests.
            return askMain(queue, [path = request.argument]() -> std::string {
                QScreen* screen = QGuiApplication::primaryScreen();
                return screen != nullptr &&
                               screen->grabWindow(0).save(QString::fromStdString(path), "PNG")
                           ? "ok"
                           : "not saved";
            });
        case InstanceRequest::Kind::state:
            return askMain(queue,
                           [&tray] { return std::string(tray.hasIcon() ? "icon" : "window"); });
        case InstanceRequest::Kind::menu:
            return askMain(queue, [&tray] { return menuModelJSON(tray.model()); });
        case InstanceRequest::Kind::url:
        case InstanceRequest::Kind::show:
            break;
    }
    return {};
}

}  // namespace tessaline::app::ui
