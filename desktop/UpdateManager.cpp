/*
 * Runs the feed check as a repeating job and carries its outcome from a worker to the main thread.
 * start builds a Checker and a job around it; the job's callback fetches, turns the answer or
 * failure into a CheckResult and posts it, and State::apply then updates the published values and,
 * for a requested check, calls the prompt. State belongs to the main thread, so the worker side
 * touches only the Checker, whose promptPending flag is shared under its mutex. checkForUpdates
 * has to follow start, since until then there is no job to hurry.
 */
#include "desktop/UpdateManager.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <variant>

#include "desktop/AppcastReader.h"
#include "platform/time/RepeatingJob.h"

#ifndef TESSALINE_SUPABASE_URL
#define TESSALINE_SUPABASE_URL ""
#endif

namespace tessaline::desktop {
namespace {

constexpr std::string_view kFeedPath = "storage/v1/object/public/releases/appcast.xml";
constexpr std::string_view kNoFeed = "no update feed configured";

// The scheme must be in lower case and be followed by at least one character that is not a slash,
// so a bare scheme or an address with an empty host is refused. Nothing after that character is
// examined.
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

// What the checks share with the manager; a check still under way when the
// manager goes finds itself stopped and posts nothing.
struct Checker {
    AppcastReader reader;
    std::mutex mutex;
    // Set on the main thread and taken by the worker, so access needs the mutex. Being a flag and
    // not a count, it merges several requests made before a check ends into one prompt.
    bool promptPending = false;

    Checker(std::string url, std::string version) : reader(std::move(url), std::move(version)) {}

    CheckResult check(std::stop_token stop) {
        // A failure becomes a value so that it can cross to the main thread like the other
        // outcomes.
        try {
            if (auto update = reader.check(std::move(stop)))
                return *update;
            return NoUpdate{};
        } catch (const AppcastError& error) {
            return Aborted{error.errorDescription()};
        } catch (const std::exception& error) {
            return Aborted{error.what()};
        }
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
    std::unique_ptr<platform::RepeatingJob> checks;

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
                promptUpdate(*found);
        } else if (std::holds_alternative<NoUpdate>(result)) {
            updateAvailable = false;
            latestVersion.reset();
            statusMessage.reset();
            options.log("UpdateManager: no update available");
            changed();
            if (prompted)
                options.prompt->upToDate();
        } else {
            // A failed check says nothing about versions, so an update found earlier stays
            // published and the listener is not called.
            const auto& aborted = std::get<Aborted>(result);
            options.log("UpdateManager: update check error \u2014 " + aborted.description);
            if (prompted)
                options.prompt->checkFailed(aborted.description);
        }
    }

    // Only a web page is handed on to be opened; the update shows all the
    // same.
    void promptUpdate(const AppcastItem& found) {
        std::string releasePage = found.releasePage;
        if (!releasePage.empty() && !isReleasePageAddress(releasePage)) {
            options.log("UpdateManager: release link ignored, not an http or https address: " +
                        releasePage);
            releasePage.clear();
        }
        options.prompt->updateFound(found.displayVersion, releasePage);
    }

    // Leaves neither job nor checker, which checkForUpdates takes to mean that there is no feed
    // once started is set.
    void stopChecking() {
        if (checks)
            checks->stop();
        checks.reset();
        checker.reset();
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
    if (!options.scheduler || !options.workers)
        throw std::invalid_argument("UpdateManager needs the program's scheduler and workers");
    state_->appcastURL = std::move(appcastURL);
    // Has to come before the move below, which empties options; the default prompt gets its own
    // copy of the logger.
    if (!options.prompt)
        options.prompt = std::make_shared<LoggingUpdatePrompt>(options.log);
    state_->options = std::move(options);
}

UpdateManager::~UpdateManager() {
    state_->stopChecking();
}

void UpdateManager::start() {
    State& state = *state_;
    state.stopChecking();
    // Set even when there is no feed, so that a later checkForUpdates tells the prompt why it
    // fails and does not log that the updater was never initialized.
    state.started = true;
    if (state.appcastURL.empty()) {
        state.options.log("UpdateManager: failed to start appcast: " + std::string(kNoFeed));
        return;
    }
    auto checker = std::make_shared<Checker>(state.appcastURL, state.options.programVersion);
    // The callback belongs to a job that State owns, so a strong pointer here would make a cycle
    // and keep both alive.
    std::weak_ptr<State> weak = state_;
    auto mainQueue = state.options.mainQueue;
    state.checks = std::make_unique<platform::RepeatingJob>(
        "update-check", state.options.checkInterval, state.options.scheduler, state.options.workers,
        [checker, weak, mainQueue](std::stop_token stop) {
            CheckResult result = checker->check(stop);
            bool prompted;
            {
                // Taken after the fetch and not before it, so that a request made during the fetch
                // is answered by this result.
                std::lock_guard guard(checker->mutex);
                prompted = std::exchange(checker->promptPending, false);
            }
            // Stopped: the manager has gone, or the program quits.
            if (stop.stop_requested())
                return;
            // The manager may go between this post and its run; lock then yields null and the
            // result is dropped.
            mainQueue->post([weak, result = std::move(result), prompted] {
                if (auto state = weak.lock())
                    state->apply(result, prompted);
            });
        });
    state.checker = checker;
    state.checks->start();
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
    {
        // Raised before runNow, since otherwise the check it starts could finish without seeing
        // the flag and report nothing to the prompt.
        std::lock_guard guard(state.checker->mutex);
        state.checker->promptPending = true;
    }
    // A check under way reports to the prompt instead.
    state.checks->runNow();
}

bool UpdateManager::canCheckForUpdates() const {
    // checksRunning comes first because it also rules out a null job.
    return checksRunning() && !state_->checks->running();
}

bool UpdateManager::checksRunning() const {
    return state_->checks && state_->checks->active();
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
