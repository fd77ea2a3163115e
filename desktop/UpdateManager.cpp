#include "desktop/UpdateManager.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "desktop/AppcastReader.h"

#ifndef TESSALINE_SUPABASE_URL
#define TESSALINE_SUPABASE_URL ""
#endif

namespace tessaline::desktop {
namespace {

constexpr std::string_view kFeedPath = "storage/v1/object/public/releases/appcast.xml";
constexpr std::string_view kNoFeed = "no update feed configured";

bool isAbsoluteHTTPURL(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() > scheme.size() && url.starts_with(scheme) && url[scheme.size()] != '/')
            return true;
    }
    return false;
}

struct NoUpdate {};
struct Aborted {
    std::string description;
};
using CheckResult = std::variant<AppcastItem, NoUpdate, Aborted>;

}  // namespace

// The checking thread and what it needs, shared with the thread so that the
// thread may outlive the manager while a fetch finishes.
struct Checker {
    AppcastReader reader;
    std::shared_ptr<platform::Scheduler> scheduler;
    platform::Duration interval;

    std::atomic<bool> checking{false};
    // Set when the thread has left its loop: the scheduler stopped or the
    // manager ended it.
    std::atomic<bool> ended{false};
    std::mutex mutex;
    bool promptPending = false;
    std::stop_source wait;
    std::jthread thread;

    Checker(std::string url, std::string version, std::shared_ptr<platform::Scheduler> scheduler,
            platform::Duration interval)
        : reader(std::move(url), std::move(version)),
          scheduler(std::move(scheduler)),
          interval(interval) {}

    CheckResult check() {
        try {
            if (auto update = reader.check())
                return *update;
            return NoUpdate{};
        } catch (const AppcastError& error) {
            return Aborted{error.errorDescription()};
        } catch (const std::exception& error) {
            return Aborted{error.what()};
        }
    }

    // Asks for a check now, whose outcome goes to the prompt.
    void requestPromptedCheck() {
        std::lock_guard guard(mutex);
        promptPending = true;
        wait.request_stop();
    }
};

struct UpdateManager::State {
    std::string appcastURL;
    UpdateManagerOptions options;

    bool started = false;
    bool updateAvailable = false;
    std::optional<std::string> latestVersion;
    std::optional<std::string> statusMessage;
    std::function<void()> listener;

    std::shared_ptr<Checker> checker;

    void changed() {
        if (listener)
            listener();
    }

    void apply(const CheckResult& result, bool prompted) {
        if (const auto* found = std::get_if<AppcastItem>(&result)) {
            updateAvailable = true;
            latestVersion = found->displayVersion;
            statusMessage = "Update available: v" + found->displayVersion;
            options.log("UpdateManager: update found \u2014 v" + found->displayVersion);
            changed();
            if (prompted)
                options.prompt->updateFound(found->displayVersion, found->releasePage);
        } else if (std::holds_alternative<NoUpdate>(result)) {
            updateAvailable = false;
            latestVersion.reset();
            statusMessage.reset();
            options.log("UpdateManager: no update available");
            changed();
            if (prompted)
                options.prompt->upToDate();
        } else {
            const auto& aborted = std::get<Aborted>(result);
            options.log("UpdateManager: update check error \u2014 " + aborted.description);
            if (prompted)
                options.prompt->checkFailed(aborted.description);
        }
    }

    void stopChecking() {
        if (!checker)
            return;
        auto old = std::move(checker);
        old->thread.request_stop();
        // A fetch under way may take its time-out to end; the thread then
        // finds itself stopped and goes without a word.
        if (old->checking.load())
            old->thread.detach();
        else
            old->thread.join();
    }
};

std::string UpdateManager::defaultFeedURL() {
    if (const char* override = std::getenv("TESSALINE_UPDATE_FEED_URL");
        override && isAbsoluteHTTPURL(override)) {
        return override;
    }
    std::string base = TESSALINE_SUPABASE_URL;
    if (base.empty())
        return {};
    if (!base.ends_with('/'))
        base.push_back('/');
    return base + std::string(kFeedPath);
}

UpdateManager::UpdateManager(std::string appcastURL, UpdateManagerOptions options)
    : state_(std::make_shared<State>()) {
    if (!options.mainQueue)
        throw std::invalid_argument("UpdateManager needs the main queue");
    state_->appcastURL = std::move(appcastURL);
    if (!options.prompt)
        options.prompt = std::make_shared<LoggingUpdatePrompt>(options.log);
    if (!options.scheduler)
        options.scheduler = platform::makeThreadScheduler();
    state_->options = std::move(options);
}

UpdateManager::~UpdateManager() {
    state_->stopChecking();
}

void UpdateManager::start() {
    State& state = *state_;
    state.stopChecking();
    state.started = true;
    if (state.appcastURL.empty()) {
        state.options.log("UpdateManager: failed to start appcast: " + std::string(kNoFeed));
        return;
    }
    auto checker = std::make_shared<Checker>(state.appcastURL, state.options.programVersion,
                                             state.options.scheduler, state.options.checkInterval);
    std::weak_ptr<State> weak = state_;
    auto mainQueue = state.options.mainQueue;
    checker->thread = std::jthread([checker, weak, mainQueue](std::stop_token stop) {
        while (!stop.stop_requested()) {
            checker->checking.store(true);
            CheckResult result = checker->check();
            bool prompted;
            std::stop_token waitToken;
            {
                std::lock_guard guard(checker->mutex);
                prompted = std::exchange(checker->promptPending, false);
                checker->wait = std::stop_source();
                waitToken = checker->wait.get_token();
            }
            checker->checking.store(false);
            if (stop.stop_requested())
                break;
            mainQueue->post([weak, result = std::move(result), prompted] {
                if (auto state = weak.lock())
                    state->apply(result, prompted);
            });
            std::stop_callback wake(stop, [checker] {
                std::lock_guard guard(checker->mutex);
                checker->wait.request_stop();
            });
            // A wait cut short by a check the member asked for goes on to
            // that check; one ended by the scheduler stopping (the program
            // quits) ends the checks, which would otherwise follow each
            // other without pause.
            if (!checker->scheduler->sleepFor(checker->interval, waitToken) &&
                !waitToken.stop_requested())
                break;
        }
        checker->ended.store(true);
    });
    state.checker = checker;
    state.options.log("UpdateManager: appcast updater started (appcast=" + state.appcastURL + ")");
}

void UpdateManager::checkForUpdates() {
    State& state = *state_;
    if (!state.started) {
        state.options.log("UpdateManager: checkForUpdates called but updater not initialized");
        return;
    }
    state.options.log("UpdateManager: manual update check...");
    if (!state.checker) {
        state.options.prompt->checkFailed(std::string(kNoFeed));
        return;
    }
    state.checker->requestPromptedCheck();
}

bool UpdateManager::canCheckForUpdates() const {
    return checksRunning() && !state_->checker->checking.load();
}

bool UpdateManager::checksRunning() const {
    return state_->checker && !state_->checker->ended.load();
}

bool UpdateManager::updateAvailable() const {
    return state_->updateAvailable;
}

std::optional<std::string> UpdateManager::latestVersion() const {
    return state_->latestVersion;
}

std::optional<std::string> UpdateManager::statusMessage() const {
    return state_->statusMessage;
}

bool UpdateManager::isUpdating() const {
    return false;
}

void UpdateManager::setChangeListener(std::function<void()> listener) {
    state_->listener = std::move(listener);
}

const std::string& UpdateManager::appcastURL() const {
    return state_->appcastURL;
}

}  // namespace tessaline::desktop
