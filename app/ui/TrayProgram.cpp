#include "app/ui/TrayProgram.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "app/DesktopEntry.h"
#include "app/MakeAppState.h"
#include "app/Version.h"
#include "app/ui/Alerts.h"
#include "app/ui/TrayHost.h"
#include "app/ui/TrayTestControl.h"

namespace tessaline::app::ui {
namespace {

namespace fs = std::filesystem;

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

// Signals are taken by one thread only, blocked before any thread starts.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// The queue is made on the UI thread once the application has its name.
std::shared_ptr<QtMainQueue> namedApplicationQueue() {
    QApplication::setApplicationName("Tessaline");
    return std::make_shared<QtMainQueue>();
}

platform::Logger printLogger(const std::string& prefix) {
    platform::Logger print;
    print.to(platform::standardOutputLogSink(), {.prefix = prefix});
    return print;
}

}  // namespace

TrayProgram::TrayProgram(int argc, char** argv, std::unique_ptr<InstanceLock> lock,
                         const InstancePaths& paths, fs::path home, std::vector<std::string> urls)
    : home_(std::move(home)),
      urls_(std::move(urls)),
      lock_(std::move(lock)),
      stopSignals_(blockStopSignals()),
      argc_(argc),
      application_(argc_, argv),
      queue_(namedApplicationQueue()),
      print_(printLogger("[TVX] ")),
      executor_(std::make_shared<platform::Executor>()),
      openers_(executor_->workers()),
      open_([print = print_, weakQueue = std::weak_ptr<platform::MainQueue>(queue_),
             this](const std::string& target) {
          openInDesktop(openers_, target, print, weakQueue, [](const std::string& failed) {
              showInformation("Could not open", "Nothing on this computer opened " + failed + ".");
          });
      }) {
    std::weak_ptr<platform::MainQueue> weakQueue = queue_;
    AppEnvironment environment;
    environment.home = home_;
    environment.mainQueue = queue_;
    environment.executor = executor_;
    environment.alert = [](const std::string& title, const std::string& text) {
        showCritical(title, text);
    };
    environment.inform = [](const std::string& title, const std::string& text) {
        showNotice(title, text);
    };
    environment.updatePrompt = makeAlertUpdatePrompt(open_);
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
    state_ = makeAppState(std::move(environment));
    if (!state_)
        return;
    appcastUpdater_.emplace();

    std::weak_ptr<AppState> weakState = state_;
    delegate_.emplace(
        [weakState](const std::string& url) {
            if (auto self = weakState.lock())
                self->handleURL(url);
        },
        [weakState] {
            if (auto self = weakState.lock())
                self->attemptSessionRestore();
        },
        printLogger("[TVX-AppDelegate] "));

    tray_.emplace(Tray::Hooks{.state = [this] { return menuStateOf(*state_); },
                              .perform = [this](MenuAction action) { perform(action); },
                              .shown = [this] { state_->attemptSessionRestore(); }},
                  trayHostPresent());
    // Until a tray host appears the window stands in; the icon once one does.
    if (!tray_->hasIcon()) {
        QObject::connect(&hostWatch_, &QTimer::timeout, [this] {
            if (trayHostPresent()) {
                hostWatch_.stop();
                tray_->useIcon();
            }
        });
        hostWatch_.start(1000);
    }
    // The update manager appears at the first restore and publishes on its
    // own: a found update shows at once, not with the next unrelated change.
    state_->setChangeListener([this] {
        if (desktop::UpdateManager* updates = state_->updateManager(); updates != watchedUpdates_) {
            watchedUpdates_ = updates;
            if (updates != nullptr)
                updates->setChangeListener([this] { tray_->refresh(); });
        }
        tray_->refresh();
    });

    std::error_code noPath;
    const fs::path program = fs::read_symlink("/proc/self/exe", noPath);
    if (!program.empty())
        installDesktopEntry(program, dataHomeFolder(home_), print_);

    const bool testControl = testControlRequested();
    // Without the channel a second start would find the lock held and nobody
    // answering: the start ends here, and the destructor takes down what was
    // built.
    try {
        server_.emplace(paths.socket, [this, testControl](const std::string& line) -> std::string {
            const std::optional<InstanceRequest> request = parseInstanceLine(line, testControl);
            if (!request)
                return {};
            switch (request->kind) {
                case InstanceRequest::Kind::url:
                    queue_->post([this, url = request->argument] { delegate_->openURLs({url}); });
                    return "ok";
                case InstanceRequest::Kind::show:
                    queue_->post([this] { tray_->show(); });
                    return "ok";
                default:
                    return answerTestControl(*request, *queue_, *tray_,
                                             [this](MenuAction action) { perform(action); });
            }
        });
    } catch (const std::exception& error) {
        channelFailure_ = error.what();
        status_ = 1;
        return;
    }

    signalWaiter_ = std::thread([this, weakQueue] {
        int signal = 0;
        sigwait(&stopSignals_, &signal);
        if (auto target = weakQueue.lock())
            target->post([] { QApplication::quit(); });
    });
}

int TrayProgram::run() {
    delegate_->applicationDidFinishLaunching();
    if (!urls_.empty())
        delegate_->openURLs(urls_);
    std::cout << "[TVX] Tessaline " << kProgramVersion << " running" << std::endl;
    status_ = QApplication::exec();
    return status_;
}

TrayProgram::~TrayProgram() {
    if (!state_)
        return;
    if (server_)
        server_->stop();
    tray_->withdraw();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (state_->syncState().kind == AppSyncStatus::Kind::syncing)
        print_("Quitting: the running sync gets up to " + std::to_string(kStopLimit.count()) +
               " seconds to end.");
    {
        StopLimit limit(kStopLimit, status_, print_);
        state_->shutdown();
        openers_.stop();
    }
    queue_->shutdown();
    if (signalWaiter_.joinable()) {
        pthread_kill(signalWaiter_.native_handle(), SIGTERM);
        signalWaiter_.join();
    }
}

void TrayProgram::perform(MenuAction action) {
    switch (action) {
        case MenuAction::reSignIn:
            state_->reSignIn();
            break;
        case MenuAction::signIn:
            state_->signIn();
            break;
        case MenuAction::signOut:
            state_->signOut();
            break;
        case MenuAction::syncNow:
            state_->syncNow(0);
            break;
        case MenuAction::openWorkspace:
        case MenuAction::preferences:
            openWorkspace(state_->workspacePath(), print_, open_);
            break;
        case MenuAction::openWorkspaceApp:
            openWorkspaceApp(workspaceAppAddress(), open_);
            break;
        case MenuAction::installUpdate:
        case MenuAction::checkForUpdates:
            if (desktop::UpdateManager* updates = state_->updateManager())
                updates->checkForUpdates();
            break;
        case MenuAction::about:
            showAbout(kProgramVersion, serviceWebAddress());
            break;
        case MenuAction::quit:
            QApplication::quit();
            break;
    }
}

}  // namespace tessaline::app::ui
