#include "app/ui/TrayApplication.h"

#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/DesktopEntry.h"
#include "app/InstanceChannel.h"
#include "app/MakeAppState.h"
#include "app/MenuCommands.h"
#include "app/TessalineAppDelegate.h"
#include "app/Version.h"
#include "app/ui/Alerts.h"
#include "app/ui/QtMainQueue.h"
#include "app/ui/Tray.h"
#include "app/ui/TrayHost.h"
#include "core/workspace/WorkspacePaths.h"
#include "desktop/ConcreteAppcastUpdater.h"
#include "platform/log/Log.h"
#include "platform/time/Executor.h"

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

// How long quitting waits for a running sync cycle to end.
constexpr std::chrono::seconds kStopLimit(10);

// Ends the process once stopping has taken longer than the limit, so a cycle
// stuck on a slow cloud never keeps a quitting program alive. Leaving in the
// middle of a request loses nothing: files and the database are only ever
// written whole, and the next start sees what was not uploaded yet.
class StopLimit {
  public:
    StopLimit(std::chrono::seconds limit, int exitStatus, platform::Logger print)
        : thread_([limit, exitStatus, print = std::move(print)](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any wake;
              std::unique_lock lock(mutex);
              wake.wait_for(lock, stop, limit, [] { return false; });
              if (stop.stop_requested())
                  return;
              print("The running sync did not end within " + std::to_string(limit.count()) +
                    " seconds; quitting without it.");
              std::_Exit(exitStatus);
          }) {}

  private:
    std::jthread thread_;
};

// Runs `work` on the UI thread and waits for its answer, at most 2 s.
std::string askMain(platform::MainQueue& queue, std::function<std::string()> work) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    queue.post([promise, work = std::move(work)] { promise->set_value(work()); });
    return answer.wait_for(2s) == std::future_status::ready ? answer.get() : std::string();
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
        std::cerr << "Tessaline cannot make sure that only one copy of it runs, so it does not "
                     "start: "
                  << platform::escapeControlCharacters(error.what()) << std::endl;
        return 1;
    }
    if (!lock) {
        std::cerr << "Tessaline could not take its instance lock." << std::endl;
        return 1;
    }

    // Signals are taken by one thread only, blocked before any thread starts.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QApplication application(argc, argv);
    QApplication::setApplicationName("Tessaline");
    auto queue = std::make_shared<QtMainQueue>();

    platform::Logger print;
    print.to(platform::standardOutputLogSink(), {.prefix = "[TVX] "});
    std::weak_ptr<platform::MainQueue> weakQueue = queue;
    // The one owner of the program's threads: the state's jobs, the
    // scheduler's loop, the update checks and the openers' reaper run on it.
    auto executor = std::make_shared<platform::Executor>();
    ChildReaper openers(executor->workers());
    auto open = [print, weakQueue, &openers](const std::string& target) {
        openInDesktop(openers, target, print, weakQueue, [](const std::string& failed) {
            showInformation("Could not open", "Nothing on this computer opened " + failed + ".");
        });
    };

    AppEnvironment environment;
    environment.home = home;
    environment.mainQueue = queue;
    environment.executor = executor;
    environment.alert = [](const std::string& title, const std::string& text) {
        showCritical(title, text);
    };
    environment.inform = [](const std::string& title, const std::string& text) {
        showNotice(title, text);
    };
    environment.updatePrompt = makeAlertUpdatePrompt(open);
    // A sign-in page the browser did not open is shown to open by hand; the
    // sign-in keeps waiting for it all the same.
    environment.openURL = [weakQueue](const std::string& url) {
        try {
            AppEnvironment::openURLInDesktop(url);
        } catch (...) {
            if (auto target = weakQueue.lock())
                target->post([url] { showSignInAddress(url); });
            throw;
        }
    };
    std::shared_ptr<AppState> state = makeAppState(std::move(environment));
    if (!state)
        return 1;
    [[maybe_unused]] desktop::ConcreteAppcastUpdater appcastUpdater;

    platform::Logger delegatePrint;
    delegatePrint.to(platform::standardOutputLogSink(), {.prefix = "[TVX-AppDelegate] "});
    std::weak_ptr<AppState> weakState = state;
    TessalineAppDelegate delegate(
        [weakState](const std::string& url) {
            if (auto self = weakState.lock())
                self->handleURL(url);
        },
        [weakState] {
            if (auto self = weakState.lock())
                self->attemptSessionRestore();
        },
        delegatePrint);

    auto perform = [&](MenuAction action) {
        switch (action) {
            case MenuAction::reSignIn:
                state->reSignIn();
                break;
            case MenuAction::signIn:
                state->signIn();
                break;
            case MenuAction::signOut:
                state->signOut();
                break;
            case MenuAction::syncNow:
                state->syncNow(0);
                break;
            case MenuAction::openWorkspace:
            case MenuAction::preferences:
                openWorkspace(state->workspacePath(), print, open);
                break;
            case MenuAction::openWorkspaceApp:
                openWorkspaceApp(workspaceAppAddress(), open);
                break;
            case MenuAction::installUpdate:
            case MenuAction::checkForUpdates:
                if (desktop::UpdateManager* updates = state->updateManager())
                    updates->checkForUpdates();
                break;
            case MenuAction::about:
                showAbout(kProgramVersion, serviceWebAddress());
                break;
            case MenuAction::quit:
                QApplication::quit();
                break;
        }
    };
    Tray tray(Tray::Hooks{.state = [&] { return menuStateOf(*state); },
                          .perform = perform,
                          .shown = [&] { state->attemptSessionRestore(); }},
              trayHostPresent());
    // Until a tray host appears the window stands in; the icon once one does.
    QTimer hostWatch;
    if (!tray.hasIcon()) {
        QObject::connect(&hostWatch, &QTimer::timeout, [&] {
            if (trayHostPresent()) {
                hostWatch.stop();
                tray.useIcon();
            }
        });
        hostWatch.start(1000);
    }
    // The update manager appears at the first restore and publishes on its
    // own: a found update shows at once, not with the next unrelated change.
    desktop::UpdateManager* watchedUpdates = nullptr;
    state->setChangeListener([&] {
        if (desktop::UpdateManager* updates = state->updateManager(); updates != watchedUpdates) {
            watchedUpdates = updates;
            if (updates != nullptr)
                updates->setChangeListener([&] { tray.refresh(); });
        }
        tray.refresh();
    });

    std::error_code noPath;
    const fs::path program = fs::read_symlink("/proc/self/exe", noPath);
    if (!program.empty())
        installDesktopEntry(program, dataHomeFolder(home), print);

    const bool testControl = [] {
        const char* value = std::getenv("TESSALINE_TEST_CONTROL");
        return value != nullptr && std::string_view(value) == "1";
    }();
    InstanceServer server(paths.socket, [&, testControl](const std::string& line) -> std::string {
        const std::optional<InstanceRequest> request = parseInstanceLine(line, testControl);
        if (!request)
            return {};
        switch (request->kind) {
            case InstanceRequest::Kind::url:
                queue->post([&delegate, url = request->argument] { delegate.openURLs({url}); });
                return "ok";
            case InstanceRequest::Kind::show:
                queue->post([&tray] { tray.show(); });
                return "ok";
            case InstanceRequest::Kind::press:
                return askMain(*queue, [&, title = request->argument]() -> std::string {
                    const auto action = actionForTitle(tray.model(), title);
                    if (!action)
                        return "no such row";
                    perform(*action);
                    return "ok";
                });
            case InstanceRequest::Kind::grab:
                // The whole screen as a member sees it, for the display tests.
                return askMain(*queue, [path = request->argument]() -> std::string {
                    QScreen* screen = QGuiApplication::primaryScreen();
                    return screen != nullptr &&
                                   screen->grabWindow(0).save(QString::fromStdString(path), "PNG")
                               ? "ok"
                               : "not saved";
                });
            case InstanceRequest::Kind::state:
                return askMain(*queue,
                               [&] { return std::string(tray.hasIcon() ? "icon" : "window"); });
            case InstanceRequest::Kind::menu:
                return askMain(*queue, [&] { return menuModelJSON(tray.model()); });
        }
        return {};
    });

    std::thread signalWaiter([&stopSignals, weakQueue] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (auto target = weakQueue.lock())
            target->post([] { QApplication::quit(); });
    });

    delegate.applicationDidFinishLaunching();
    if (!urls.empty())
        delegate.openURLs(urls);
    std::cout << "[TVX] Tessaline " << kProgramVersion << " running" << std::endl;

    const int status = QApplication::exec();
    // Shutdown, in this order: no more requests from other starts; gone from
    // the desktop at once, even while a cycle still ends; the state's work
    // and every worker joined within the limit; the openers' reaper; the main
    // queue; the signal thread.
    server.stop();
    tray.withdraw();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (state->syncState().kind == AppSyncStatus::Kind::syncing)
        print("Quitting: the running sync gets up to " + std::to_string(kStopLimit.count()) +
              " seconds to end.");
    {
        StopLimit limit(kStopLimit, status, print);
        state->shutdown();
        openers.stop();
    }
    queue->shutdown();
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return status;
}

}  // namespace tessaline::app::ui
