/*
 * The test thread plays the main thread, while jobs run on real worker threads. A worker's post
 * lands in PumpedMainQueue, which counts it and wakes runUntil, and runUntil then runs the work on
 * the test thread. AppHarness builds the parts around one manual clock, lets the test alter the
 * set of services, and creates the state from them. ScriptedEngine and ScriptedSession answer from
 * queues the test fills, so a test scripts its results first, then starts the state and waits for
 * a log line or a condition.
 */
#pragma once

// A state controller over real parts where they matter (store, orchestrator,
// HTTP to a fake cloud) and scripted ones where a test steers (engine
// results, sign-in), on a manual main queue, clock and scheduler.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/AppState.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/sync/SyncOrchestrator.h"
#include "platform/time/MainQueue.h"
#include "platform/time/Scheduler.h"
#include "testing/FakeCloud.h"
#include "testing/main/TempDir.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::app {

// The manual queue, telling the test when a worker posted, so the test runs
// main-thread work as it comes and never sleeps.
class PumpedMainQueue final : public platform::MainQueue {
  public:
    // clock_ is declared before queue_, so it takes its copy before the parameter is moved into
    // the queue.
    explicit PumpedMainQueue(std::shared_ptr<platform::ManualClock> clock)
        : clock_(clock), queue_(std::move(clock)) {}

    // The work goes into the queue before the count rises, so a waiter that sees a new count also
    // finds the work.
    void post(Work work) override {
        queue_.post(std::move(work));
        notify();
    }
    void postAfter(platform::Duration delay, Work work) override {
        queue_.postAfter(delay, std::move(work));
        notify();
    }
    bool isMainThread() const override { return queue_.isMainThread(); }

    // Runs main-thread work until `done` holds; fails the test after a
    // generous bound on waiting for workers.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::seconds bound = std::chrono::seconds(60)) {
        // The bound is real time, not the manual clock's, because the workers run in real time and
        // manual time stands still while the test waits.
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (true) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                // The count is read before the queue is drained. If it is 7 here and a worker
                // posts while `done` is evaluated, it becomes 8 and the wait below ends at once.
                // Reading it later would miss that post.
                seen = posts_;
            }
            // Runs with mutex_ released, because the work may itself post, and notify() takes the
            // same non-recursive mutex.
            queue_.runUntilIdle();
            if (done())
                return true;
            // Some conditions change on a worker without a post (a loop going
            // to sleep), so the wait is in slices.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return posts_ != seen; });
            // Checked only after `done` has failed, so the condition is tried at least once even
            // with a bound of zero. Work that blocks inside the queue is not interrupted.
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "gave up waiting for the application";
                return false;
            }
        }
    }
    void runUntilIdle() { queue_.runUntilIdle(); }
    // Moves time on and runs what became due.
    void advance(platform::Duration by) { queue_.advance(by); }

  private:
    // The lock ends before the wake-up, so a woken waiter need not wait for this thread to release
    // it.
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++posts_;
        }
        changed_.notify_all();
    }
    std::shared_ptr<platform::ManualClock> clock_;
    platform::ManualMainQueue queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. It only grows, and runUntil compares it for a change, not for a
    // particular value.
    std::uint64_t posts_ = 0;
};

// Engine results in the order given; success(0, 0) when none is left.
class ScriptedEngine final : public core::SyncEngineProtocol {
  public:
    void scriptUpload(core::SyncResult result) { push(uploads_, std::move(result)); }
    void scriptDownload(core::SyncResult result) { push(downloads_, std::move(result)); }
    // Counts calls of uploadChanges alone; a full or incremental sync leaves it as it was.
    int cycles() const {
        std::lock_guard lock(mutex_);
        return cycles_;
    }

    // Full, incremental and plain syncs all take from the one download queue, in the order they
    // are called. The lock is left to sync(), since taking it here too would deadlock.
    core::SyncResult performFullSync(const platform::Uuid& orgId) override { return sync(orgId); }
    core::SyncResult performIncrementalSync(const platform::Uuid& orgId) override {
        return sync(orgId);
    }
    core::SyncResult uploadChanges(const platform::Uuid&) override {
        std::lock_guard lock(mutex_);
        ++cycles_;
        return pop(uploads_);
    }
    core::SyncResult sync(const platform::Uuid&) override {
        std::lock_guard lock(mutex_);
        return pop(downloads_);
    }

  private:
    void push(std::deque<core::SyncResult>& queue, core::SyncResult result) {
        std::lock_guard lock(mutex_);
        queue.push_back(std::move(result));
    }
    // The caller must hold mutex_. An empty queue still gives a success, so cycles that run on
    // after the script has ended do not fail.
    static core::SyncResult pop(std::deque<core::SyncResult>& queue) {
        if (queue.empty())
            return core::SyncResult::success(0, 0);
        auto result = std::move(queue.front());
        queue.pop_front();
        return result;
    }
    mutable std::mutex mutex_;
    std::deque<core::SyncResult> uploads_;
    std::deque<core::SyncResult> downloads_;
    int cycles_ = 0;
};

// Sign-in as scripted: restore results in order, then "nothing stored".
class ScriptedSession final : public SessionService {
  public:
    // Filled without the lock, so put the results in before anything can call restoreSession.
    std::deque<RestoreResult> restores;
    std::string token = "token-0123456789abcdef";
    bool authenticated = false;
    int signOuts = 0;

    RestoreResult restoreSession() override {
        std::lock_guard lock(mutex_);
        // With the script used up, `authenticated` stays as it was, so an earlier login still
        // counts.
        if (restores.empty())
            return RestoreResult::nothingStored;
        auto result = restores.front();
        restores.pop_front();
        // A scripted result other than `restored` also clears an earlier sign-in.
        authenticated = result == RestoreResult::restored;
        return result;
    }
    void login() override { authenticated = true; }
    void handleCallback(const std::string&) override { authenticated = true; }
    bool isAuthenticated() override { return authenticated; }
    std::string getAccessToken() override { return token; }
    // The rejected token is ignored and the same one comes back, unless the test has changed
    // `token` in the meantime.
    std::string accessTokenAfterRejection(const std::string&) override { return token; }
    void signOut() override {
        authenticated = false;
        ++signOuts;
    }

  private:
    std::mutex mutex_;
};

// The flags are independent: with withStore off and withOrchestrator on, the orchestrator is built
// with a null store.
struct AppHarnessOptions {
    bool withCloud = true;
    bool withStore = true;
    bool withOrchestrator = true;
    bool withSession = false;
    // Runs after the defaults are filled in and before the state is created, so it can replace any
    // service. The harness's own members keep pointing at the defaults.
    std::function<void(AppState::Services&)> customize;
};

// Member order matters. `dir` comes first and so outlives the store whose file lies in it, and
// `cloud` likewise outlives the harness's client.
struct AppHarness {
    using Options = AppHarnessOptions;

    AppHarness() : AppHarness(Options{}) {}
    explicit AppHarness(Options options)
        : clock(std::make_shared<platform::ManualClock>(
              *platform::parseISO8601("2025-03-01T10:00:00Z"))),
          queue(std::make_shared<PumpedMainQueue>(clock)),
          scheduler(std::make_shared<platform::ManualScheduler>(clock)),
          logged(std::make_shared<platform::CaptureLogSink>()),
          printed(std::make_shared<platform::CaptureLogSink>()),
          engine(std::make_shared<ScriptedEngine>()),
          session(std::make_shared<ScriptedSession>()) {
        if (options.withCloud) {
            cloud = std::make_unique<testsupport::FakeCloud>();
            // The client logs to `printed`, so logHas and logCount, which read `logged`, do not
            // see its lines.
            client = std::make_shared<api::APIClient>(
                cloud->functionsURL(),
                api::APIClient::Options{.log = platform::Logger().to(printed)});
        }
        if (options.withStore)
            store =
                std::make_shared<core::SQLiteLocalStore>((dir.path() / "state.db").string(), clock);
        if (options.withOrchestrator)
            orchestrator =
                std::make_shared<core::SyncOrchestrator>(engine, store, scheduler, workers);
        // Parts switched off arrive as null pointers; without the cloud both apiClient and
        // membersAPI are null. The session object exists in any case, but the state gets it only
        // when withSession is set.
        AppState::Services services{
            .mainQueue = queue,
            .clock = clock,
            .scheduler = scheduler,
            .workers = workers,
            .log = platform::Logger(clock).to(logged),
            .print = platform::Logger().to(printed),
            .workspacePath = dir.path() / "Tessaline",
            .session = options.withSession ? session : nullptr,
            .apiClient = client,
            .syncOrchestrator = orchestrator,
            .localStore = store,
            .membersAPI = client ? std::make_shared<api::MembersAPI>(client) : nullptr,
            .machineIdentifier = [] { return std::optional<std::string>("MACHINE-ID"); },
            .operatingSystemInfo = [] { return std::string("Linux Test"); },
        };
        if (options.customize)
            options.customize(services);
        state = AppState::create(std::move(services));
    }

    // The state shuts down while its scheduler and workers are still running, and both are stopped
    // before any member is destroyed.
    ~AppHarness() {
        if (state)
            state->shutdown();
        scheduler->stop();
        workers->stop();
    }

    // Matches a whole line, not a part of one.
    bool logHas(const std::string& line) const {
        auto lines = logged->lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t logCount(const std::string& line) const {
        auto lines = logged->lines();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    // Searches everything logged so far, so a line from before the call ends the wait at once. To
    // wait for a second occurrence, use runUntil with logCount reaching 2.
    bool waitForLog(const std::string& line) {
        return queue->runUntil([&] { return logHas(line); });
    }
    // Until the periodic sync waits for its next cycle, all its reports handled.
    bool settle() {
        // The queue is drained before the condition is first read, so reports already posted are
        // handled even if the sync is waiting. Going to sleep makes no post, so this relies on
        // runUntil's short slices.
        return queue->runUntil([&] { return state->periodicSyncWaiting(); });
    }
    // Signs in through the scripted session and runs the initial sync to the
    // start of periodic sync.
    void signInAndSync() {
        // Needs withSession set for the scripted session to be used. A failed assertion leaves
        // only this function, and the calling test carries on.
        state->signIn();
        ASSERT_TRUE(waitForLog("Periodic sync started (30s interval)"));
    }

    testsupport::TempDir dir{"appstate"};
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<PumpedMainQueue> queue;
    std::shared_ptr<platform::ManualScheduler> scheduler;
    // The jobs wait for the session and the cloud in real time.
    std::shared_ptr<platform::WorkerPool> workers = platform::makeThreadWorkerPool();
    std::shared_ptr<platform::CaptureLogSink> logged;
    std::shared_ptr<platform::CaptureLogSink> printed;
    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<ScriptedSession> session;
    std::unique_ptr<testsupport::FakeCloud> cloud;
    std::shared_ptr<api::APIClient> client;
    std::shared_ptr<core::SQLiteLocalStore> store;
    std::shared_ptr<core::SyncOrchestrator> orchestrator;
    std::shared_ptr<AppState> state;
};

}  // namespace tessaline::app
