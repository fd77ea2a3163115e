/*
 * Tests the orchestrator against a scripted engine whose upload and download are closures, so each
 * test chooses what either half returns or throws. A recorder gathers the status reports as text,
 * to be compared in order with the cycle's result. Overlap is tested with real threads held at
 * latches, while the periodic tests use a manual clock, scheduler and worker pool, where nothing
 * runs until the test advances time and then drains the pool. The last test uses the concrete
 * engine from the harness to check that a new workspace root gets through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/sync/SyncOrchestrator.h"
#include "testing/support/SyncHarness.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"
#include "testing/time/ManualWorkerPool.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const platform::Uuid kOrg = uuid(1);

// An engine whose two halves a test scripts.
class ScriptedEngine final : public SyncEngineProtocol {
  public:
    // Both halves succeed with zero counts by default, so a test scripts only the half it is
    // about.
    std::function<SyncResult()> upload = [] { return SyncResult::success(0, 0); };
    std::function<SyncResult()> download = [] { return SyncResult::success(0, 0); };
    // Atomic because the overlap test runs cycles on several threads.
    std::atomic<int> downloads = 0;

    // The orchestrator calls only uploadChanges and sync, so the two direct sync operations need
    // no script.
    SyncResult performFullSync(const platform::Uuid&) override { return SyncResult::success(0, 0); }
    SyncResult performIncrementalSync(const platform::Uuid&) override {
        return SyncResult::success(0, 0);
    }
    SyncResult uploadChanges(const platform::Uuid&) override { return upload(); }
    SyncResult sync(const platform::Uuid&) override {
        // Counted before the script runs, so a download that throws still counts as attempted.
        ++downloads;
        return download();
    }
};

std::exception_ptr error(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

// Collects reports for one orchestrator. The callback captures this, so the recorder must outlive
// every cycle that can still report to it.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> reports;
    std::vector<std::exception_ptr> errors;
    SyncOrchestrator::StatusCallback callback() {
        return [this](const SyncStatus& status) {
            std::lock_guard lock(mutex);
            reports.push_back(status.debugText());
            // Only error statuses carry an exception, so errors can be shorter than reports.
            if (const auto* e = status.asError())
                errors.push_back(e->error);
        };
    }
};

// Makes an orchestrator without workers: enough for single cycles, while startPeriodicSync throws
// on it.
std::shared_ptr<SyncOrchestrator> orchestrator(
    std::shared_ptr<ScriptedEngine> engine,
    std::shared_ptr<platform::Scheduler> scheduler = nullptr) {
    // The constructor refuses a null scheduler, so a manual one stands in; single cycles never use
    // it.
    if (!scheduler)
        scheduler = std::make_shared<platform::ManualScheduler>(
            std::make_shared<platform::ManualClock>(platform::Instant{}));
    return std::make_shared<SyncOrchestrator>(std::move(engine), nullptr, std::move(scheduler));
}

TEST(SyncOrchestrator, IsNotMadeWithoutTheProgramsScheduler) {
    EXPECT_THROW(SyncOrchestrator(std::make_shared<ScriptedEngine>(), nullptr, nullptr),
                 std::invalid_argument);
}

// Each case scripts both halves and states the exact reports in order, the result, and whether the
// download was reached at all.
TEST(SyncOrchestrator, ReportsAndResultOfACycle) {
    struct Case {
        const char* name;
        std::function<SyncResult()> upload;
        std::function<SyncResult()> download;
        std::vector<std::string> reports;
        std::string result;
        int downloads;
    };
    const std::string up = "syncing(Uploading local changes...)";
    const std::string down = "syncing(Downloading from cloud...)";
    // The return type is spelled out because a lambda that only throws would deduce void and would
    // not fit std::function<SyncResult()>.
    auto throwing = [](const char* text) {
        return [text]() -> SyncResult { throw std::runtime_error(text); };
    };
    auto returning = [](SyncResult result) { return [result] { return result; }; };
    // In a completed result the first number comes from the download and the second from the
    // upload: success(0, 2) followed by success(7, 0) gives success(7, 2). The zero download count
    // happens only where the upload throws. An outcome that is neither success nor failure, in
    // either half, still completes the cycle and adds nothing.
    const std::vector<Case> cases = {
        {"upload throws",
         throwing("offline"),
         returning(SyncResult::success(5, 0)),
         {up, "error(Upload failed: offline)"},
         "failure(offline)",
         0},
        {"upload fails, download succeeds",
         returning(SyncResult::failure(error("refused"))),
         returning(SyncResult::success(5, 0)),
         {up, "error(Upload failed: refused)", down, "error(Upload failed: refused)"},
         "failure(refused)",
         1},
        {"upload fails, download throws",
         returning(SyncResult::failure(error("refused"))),
         throwing("timeout"),
         {up, "error(Upload failed: refused)", down, "error(Download failed: timeout)"},
         "failure(refused)",
         1},
        {"download returns a failure",
         returning(SyncResult::success(0, 2)),
         returning(SyncResult::failure(error("bad reply"))),
         {up, down, "error(Download failed: bad reply)"},
         "failure(bad reply)",
         1},
        {"download throws",
         returning(SyncResult::success(0, 2)),
         throwing("timeout"),
         {up, down, "error(Download failed: timeout)"},
         "failure(timeout)",
         1},
        {"both succeed",
         returning(SyncResult::success(0, 2)),
         returning(SyncResult::success(7, 0)),
         {up, down, "completed(success(7, 2))"},
         "success(7, 2)",
         1},
        {"download leaves a version unwritten",
         returning(SyncResult::success(0, 2)),
         returning(SyncResult::success(7, 0, 1)),
         {up, down, "completed(success(7, 2, 1 not written))"},
         "success(7, 2, 1 not written)",
         1},
        {"download wants a full sync",
         returning(SyncResult::success(0, 2)),
         returning(SyncResult::needsFullSync()),
         {up, down, "completed(success(0, 2))"},
         "success(0, 2)",
         1},
        {"upload mismatch",
         returning(SyncResult::protocolMismatch("2.0")),
         returning(SyncResult::success(3, 0)),
         {up, down, "completed(success(3, 0))"},
         "success(3, 0)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine for each case starts the download count at zero.
        auto engine = std::make_shared<ScriptedEngine>();
        engine->upload = c.upload;
        engine->download = c.download;
        auto subject = orchestrator(engine);
        Recorder recorder;
        subject->setOnStatusChange(recorder.callback());
        EXPECT_EQ(subject->performSyncCycle(kOrg).debugText(), c.result);
        // Read without the recorder's lock, since the cycle ran on this thread and has ended.
        EXPECT_THAT(recorder.reports, ElementsAreArray(c.reports));
        EXPECT_EQ(engine->downloads, c.downloads);
    }
}

TEST(SyncOrchestrator, AnErrorReportCarriesTheErrorItself) {
    auto engine = std::make_shared<ScriptedEngine>();
    // Kept in a variable so that the very same exception object can be looked for in the report.
    const std::exception_ptr unauthorized = error("unauthorized");
    engine->download = [&] { return SyncResult::failure(unauthorized); };
    auto subject = orchestrator(engine);
    Recorder recorder;
    subject->setOnStatusChange(recorder.callback());
    subject->performSyncCycle(kOrg);
    ASSERT_EQ(recorder.errors.size(), 1u);
    // Two exception_ptr values are equal only when they refer to the same exception object, so a
    // copy with the same text would not pass.
    EXPECT_EQ(recorder.errors[0], unauthorized);

    subject->clearOnStatusChange();
    subject->performSyncCycle(kOrg);
    // The first cycle made three reports (uploading, downloading, error); the second made none, as
    // the callback had been cleared.
    EXPECT_EQ(recorder.reports.size(), 3u);
}

// The shell may start a cycle while another runs; the second waits, so no
// file is ever sent by two uploads at once.
TEST(SyncOrchestrator, CyclesNeverOverlap) {
    auto engine = std::make_shared<ScriptedEngine>();
    std::atomic<int> running = 0;
    std::atomic<int> most = 0;
    std::atomic<int> uploads = 0;
    // firstEntered tells the test that the first cycle holds the slot; letFirstGo keeps it there
    // until the other callers have been started.
    std::latch firstEntered(1);
    std::latch letFirstGo(1);
    engine->upload = [&] {
        // Had two uploads been inside together, the later one would see 2 here and most would
        // record it.
        const int now = ++running;
        most = std::max(most.load(), now);
        // Only the first upload blocks; the second caller's must run straight through, or the test
        // would hang.
        if (++uploads == 1) {
            firstEntered.count_down();
            letFirstGo.wait();
        }
        --running;
        return SyncResult::success(0, 1);
    };
    auto subject = orchestrator(engine);

    std::jthread first([&] { subject->performSyncCycle(kOrg); });
    firstEntered.wait();
    std::jthread second([&] { EXPECT_TRUE(subject->performSyncCycle(kOrg).isSuccess()); });
    // A stopped waiter gives up without running a cycle.
    std::stop_source cancelled;
    std::jthread third(
        [&] { EXPECT_TRUE(subject->performSyncCycle(kOrg, cancelled.get_token()).isFailure()); });
    // The order of the stop and the third thread's wait does not matter: the first cycle still
    // holds the slot, so the wait ends in failure either way.
    cancelled.request_stop();
    third.join();
    // The first upload is still blocked, so a count of 1 shows that neither waiter has started a
    // cycle.
    EXPECT_EQ(uploads, 1);
    letFirstGo.count_down();
    first.join();
    second.join();
    // The first and second callers each uploaded once; the stopped third never did.
    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(most, 1);
}

TEST(SyncOrchestrator, PeriodicCyclesRunUntilStoppedAndOnlyWhileTheOrchestratorLives) {
    auto clock = std::make_shared<platform::ManualClock>(instant("2025-03-01T00:00:00Z"));
    auto scheduler = std::make_shared<platform::ManualScheduler>(clock);
    auto workers = std::make_shared<platform::ManualWorkerPool>();
    auto engine = std::make_shared<ScriptedEngine>();
    auto subject = std::make_shared<SyncOrchestrator>(engine, nullptr, scheduler, workers);

    std::unique_ptr<platform::RepeatingJob> loop = subject->startPeriodicSync(kOrg, 30);
    // The pool runs work only when drained, so each step of the loop happens on this thread, at a
    // moment the test picks.
    workers->runUntilIdle();
    EXPECT_EQ(engine->downloads, 1);  // the first cycle runs at once
    scheduler->advance(std::chrono::seconds(29));
    // The first cycle ended at 0 s on the manual clock, so the next is due at 30 s and nothing is
    // queued at 29 s.
    EXPECT_EQ(workers->runUntilIdle(), 0u);
    scheduler->advance(std::chrono::seconds(1));
    workers->runUntilIdle();
    EXPECT_EQ(engine->downloads, 2);

    subject.reset();  // the job goes on but runs no cycle
    scheduler->advance(std::chrono::seconds(30));
    // The job's turn still comes and counts as one piece of work, but its weak pointer no longer
    // locks, so the download count stays at 2.
    EXPECT_EQ(workers->runUntilIdle(), 1u);
    EXPECT_EQ(engine->downloads, 2);

    loop.reset();
    // Destroying the job must also take its next turn off the scheduler, or the timer would
    // outlive it.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    scheduler->advance(std::chrono::seconds(30));
    EXPECT_EQ(workers->runUntilIdle(), 0u);
}

TEST(SyncOrchestrator, AnIntervalThatIsNoUsableNumberOfSecondsIsThirtySeconds) {
    // Zero and -5 are not positive, NaN and infinity are not finite, and 1e12 is above the 1e9
    // limit.
    for (const double seconds : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), 1e12}) {
        SCOPED_TRACE(seconds);
        auto clock = std::make_shared<platform::ManualClock>(instant("2025-03-01T00:00:00Z"));
        auto scheduler = std::make_shared<platform::ManualScheduler>(clock);
        auto workers = std::make_shared<platform::ManualWorkerPool>();
        auto engine = std::make_shared<ScriptedEngine>();
        auto subject = std::make_shared<SyncOrchestrator>(engine, nullptr, scheduler, workers);
        auto loop = subject->startPeriodicSync(kOrg, seconds);
        workers->runUntilIdle();
        // Silence at 29 s and a second cycle at 30 s together pin the interval to the fallback.
        scheduler->advance(std::chrono::seconds(29));
        workers->runUntilIdle();
        EXPECT_EQ(engine->downloads, 1);
        scheduler->advance(std::chrono::seconds(1));
        workers->runUntilIdle();
        EXPECT_EQ(engine->downloads, 2);
    }
}

// The helper passes no worker pool, so the refusal comes even though the interval of 30 is valid.
TEST(SyncOrchestrator, PeriodicSyncIsRefusedWithoutTheProgramsWorkers) {
    EXPECT_THROW(orchestrator(std::make_shared<ScriptedEngine>())->startPeriodicSync(kOrg, 30),
                 std::logic_error);
}

TEST(SyncOrchestrator, WorkspaceRootReachesOnlyTheConcreteEngine) {
    SyncHarness fixture;
    std::shared_ptr<ConcreteSyncEngine> engine = fixture.makeEngine();
    SyncOrchestrator subject(engine, fixture.store, fixture.scheduler);
    subject.updateWorkspaceRoot(fixture.dir.path() / "moved");
    // The root is read back from the harness's workspace, which shows that the engine passed it
    // on.
    EXPECT_EQ(fixture.workspace->workspaceRoot(), fixture.dir.path() / "moved");

    // The cast to the concrete engine fails for a scripted one, so the call does nothing and the
    // earlier root stays.
    SyncOrchestrator other(std::make_shared<ScriptedEngine>(), nullptr, fixture.scheduler);
    other.updateWorkspaceRoot(fixture.dir.path() / "elsewhere");  // nothing to re-point
    EXPECT_EQ(fixture.workspace->workspaceRoot(), fixture.dir.path() / "moved");
}

}  // namespace
}  // namespace tessaline::core::synctest
