// Cloud faults, in process: the headless core (real store, watcher and
// engine on a manual main queue the test pumps, a 300 ms client time-out)
// signed in to FakeCloud while its fault plan stalls, refuses, drops and cuts
// one request in five. Each seed makes 20 steps of edits on both sides, each
// with a cycle (some edits saved while it runs); then faults stop, two quiet
// cycles run and the state check must find client and cloud agreeing with
// nothing lost or doubled.
//
// Along the way: every cycle ends within ten client time-outs; a cycle in
// which every request fails sends at most one request per pending item plus
// five; a cycle whose every reply is cut short changes no file, row or
// cursor; no transient fault leaves a _sync_error mark; a 401 burst costs one
// refresh and never signs out; "Authentication expired" appears only once the
// cloud refused a refresh or the token a refresh had just brought.
//
// TESSALINE_STAGE_SEED=<n> replays one seed; TESSALINE_SOAK=1 runs the soak's
// seed count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/MakeAppState.h"
#include "core/store/ColumnConversions.h"
#include "core/store/RowRecords.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/http/HttpSession.h"
#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Record.h"
#include "testing/reliability/StateCheck.h"
#include "testing/support/AppStateTesting.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSeeds = 40;
constexpr int kSoakSeeds = 2000;
constexpr int kSteps = 20;
// The seeds are spread over this many test processes, so that CTest runs
// them side by side and the soak's count fits each process's time limit.
constexpr int kShards = 80;
constexpr double kFaultProbability = 0.2;
constexpr std::chrono::milliseconds kClientTimeout{300};
// Short, so a step waits little for its edits to be seen; the order of file
// events and the engine's suppression windows is kept by pacing (below).
constexpr std::chrono::milliseconds kWatcherLatency{10};

struct SeedRange {
    int first = 0;
    int count = kSeeds;
};

SeedRange seedRange() {
    if (const char* seed = std::getenv("TESSALINE_STAGE_SEED"))
        return {std::atoi(seed), 1};
    if (const char* soak = std::getenv("TESSALINE_SOAK"); soak && std::string(soak) == "1")
        return {0, kSoakSeeds};
    return {};
}

std::string thisProgram() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? "tessaline_reliability_cloud_faults_tests" : path.string();
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The lines that end a manual cycle, whatever its outcome.
bool endsCycle(const std::string& line) {
    for (const char* end : {"[TVX] syncNow: complete", "[TVX] syncNow: FAILED",
                            "[TVX] syncNow: ERROR", "[TVX] syncNow: protocol mismatch",
                            "[TVX] syncNow: Max full-sync", "[TVX] syncNow: no current org"})
        if (startsWith(line, end))
            return true;
    return false;
}

bool isRefresh(const RecordedRequest& request) {
    return FakeCloud::endpointKey(request.endpoint) == "token" &&
           request.queryValue("grant_type") == std::optional<std::string>("refresh_token");
}

bool isSignInEndpoint(const std::string& key) {
    return key == "token" || key == "authorize";
}

class CoreUnderFaults {
  public:
    explicit CoreUnderFaults(int seed) : seed_(seed), rng_(static_cast<unsigned>(seed)) {}

    ~CoreUnderFaults() {
        if (state_)
            state_->shutdown();
        scheduler_->stop();
        for (auto& browser : browsers_)
            browser.join();
    }

    void run() {
        start();
        if (::testing::Test::HasFatalFailure())
            return;
        const int cutStep = pick(0, kSteps - 1);
        int failStep = pick(0, kSteps - 2);
        if (failStep >= cutStep)
            ++failStep;
        setPlan(kFaultProbability, {});
        for (int step = 0; step < kSteps; ++step) {
            note("step " + std::to_string(step));
            for (int n = pick(0, 2); n > 0; --n)
                remoteChange();
            const int local = pick(1, 2);
            if (step != cutStep && step != failStep && chance(0.3)) {
                // Saved while the cycle runs: the upload may be reading,
                // sending or writing back the very file.
                note("local changes during the cycle");
                cycle([&] {
                    for (int n = local; n > 0; --n)
                        localChange();
                });
                letTheWatcherReport();
                continue;
            }
            for (int n = local; n > 0; --n)
                localChange();
            if (!waitForLocalChanges())
                return;
            if (step == cutStep) {
                cutCycle();
            } else if (step == failStep) {
                failingCycle();
            } else {
                cycle();
            }
            if (::testing::Test::HasFatalFailure())
                return;
        }
        note("faults off");
        cloud_.setFaultPlan(std::nullopt);
        // A loaded machine may still time a request out now and then: that
        // is one more fault, so the quiet cycles are two in a row that pass.
        int completed = 0;
        for (int cycles = 0; cycles < 4 && completed < 2; ++cycles)
            completed = cycle().starts_with("[TVX] syncNow: complete") ? completed + 1 : 0;
        if (completed < 2)
            ADD_FAILURE() << "no two quiet cycles in a row completed";
        finalCheck();
    }

    // The other side of the rule a 401 burst obeys: once the cloud refuses
    // the refresh too, the session has ended, and the member is told.
    void refuseRefreshes() {
        start();
        if (::testing::Test::HasFatalFailure())
            return;
        note("every request a 401 burst, every refresh refused");
        refreshesRefused_ = true;
        setPlan(1.0, {FaultKind::unauthorizedBurst});
        for (int n = 0; n < 4; ++n)
            cloud_.script("token",
                          CannedReply::json(400, platform::Json{{"error", "invalid_grant"},
                                                                {"error_description", "Refused"}}));
        for (int n = 0; n < 3; ++n)
            cycle();
        bool told = false;
        for (const auto& line : printed_->lines())
            told = told || line.find("Authentication expired") != std::string::npos;
        EXPECT_TRUE(told) << "refused refreshes never said \"Authentication expired\"";
        EXPECT_FALSE(cloud_.requests("token").empty());
    }

    const std::vector<std::string>& trace() const { return trace_; }

  private:
    // ---- the core ----

    void start() {
        cloud_.setClock(clock_);
        core_ = cloud_.addSpace("unit", "Core");
        apollo_ = cloud_.addSpace("project", "Apollo");
        for (int n = pick(4, 8); n > 0; --n)
            remoteCreate();
        writeFile(home_.path() / "machine-id", "0123456789abcdef\n");
        homeBefore_ = snapshotTree(home_.path());

        app::AppEnvironment environment;
        environment.home = home_.path();
        environment.mainQueue = queue_;
        environment.clock = clock_;
        environment.executor = executor_;
        environment.config =
            app::Config{.supabaseURL = cloud_.baseURL(), .supabaseAnonKey = cloud_.anonKey()};
        // The browser: it follows the sign-in page's redirect to the callback.
        environment.openURL = [this](const std::string& url) {
            std::lock_guard lock(browserMutex_);
            browsers_.emplace_back([url] {
                try {
                    platform::HttpSession session({.timeouts = {}, .followRedirects = true});
                    session.send({.method = "GET", .url = url});
                } catch (const std::exception&) {
                }
            });
        };
        environment.alert = [this](const std::string& title, const std::string&) {
            ADD_FAILURE() << "alert: " << title;
        };
        environment.printed = printed_;
        environment.checkForUpdates = false;
        environment.machineIdFiles = {home_.path() / "machine-id"};
        environment.apiTimeouts =
            platform::HttpTimeouts{kClientTimeout, kClientTimeout, kClientTimeout};
        environment.watcherLatency = kWatcherLatency;
        state_ = app::makeAppState(std::move(environment));
        ASSERT_NE(state_, nullptr);
        ASSERT_TRUE(pumpUntil(
            [&] { return printedHas("[TVX] attemptSessionRestore: no session to restore"); }));
        state_->signIn();
        ASSERT_TRUE(
            pumpUntil([&] { return printedHas("[TVX] Periodic sync started (30s interval)"); }));
        settleAfterCycle();
        note("signed in, initial sync done");
    }

    bool pumpUntil(const std::function<bool()>& done) { return queue_->runUntil(done); }

    bool printedHas(const std::string& line) const {
        for (const auto& printed : printed_->lines())
            if (printed == line)
                return true;
        return false;
    }

    // The engine asks the watcher to pass over the paths it writes for two
    // seconds of the manual clock, while the file events of those writes come
    // in real time: the manual clock is kept still until they have had time
    // to arrive, then moved past the windows.
    void settleAfterCycle() {
        const auto until = Clock::now() + kWatcherLatency * 5;
        queue_->runUntil([&] { return Clock::now() >= until; });
        scheduler_->advance(std::chrono::milliseconds(2500));
        queue_->runUntilIdle();
    }

    // ---- cycles ----

    // No cycle runs: the periodic loop, which starts with a cycle of its own
    // whenever a manual one ends, sleeps, and every report is handled.
    bool quiet() const {
        return state_->periodicSyncRunning() && state_->periodicSyncWaiting() &&
               state_->syncState().kind != app::AppSyncStatus::Kind::syncing;
    }

    // `during` runs on the test's thread once the cycle has been asked for.
    std::string cycle(const std::function<void()>& during = {}) {
        if (!pumpUntil([&] { return quiet(); }))
            return {};
        const std::size_t linesBefore = printed_->lines().size();
        const std::size_t requestsBefore = cloud_.requests().size();
        const auto began = Clock::now();
        state_->syncNow(0);
        if (during)
            during();
        std::string end;
        std::chrono::milliseconds took{0};
        std::size_t requestsAfter = 0;
        const bool ended = pumpUntil([&] {
            if (end.empty()) {
                const auto lines = printed_->lines();
                for (std::size_t i = linesBefore; i < lines.size() && end.empty(); ++i)
                    if (endsCycle(lines[i]))
                        end = lines[i];
                if (end.empty())
                    return false;
                took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
                requestsAfter = cloud_.requests().size();
            }
            return quiet();
        });
        const auto requests = cloud_.requests();
        lastCycleRequests_.assign(requests.begin() + static_cast<std::ptrdiff_t>(requestsBefore),
                                  requests.begin() + static_cast<std::ptrdiff_t>(
                                                         std::max(requestsAfter, requestsBefore)));
        note("cycle -> " + end + " (" + std::to_string(took.count()) + " ms, " +
             std::to_string(lastCycleRequests_.size()) + " requests)");
        for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
            if (!requests[i].fault.empty())
                note(std::string(i < requestsAfter ? "    " : "    (periodic) ") +
                     requests[i].endpoint + ": " + requests[i].fault);
        }
        if (!ended || end.empty()) {
            ADD_FAILURE() << "I7 a cycle never ended";
            return {};
        }
        // I7: every wait of a cycle is a request, and a request waits at most
        // one client time-out.
        if (took > kClientTimeout * 10)
            ADD_FAILURE() << "I7 a cycle took " << took.count()
                          << " ms, more than ten client time-outs";
        checkAfterCycle(end);
        settleAfterCycle();
        dropEditsTheCloudHas();
        return end;
    }

    // Every reply cut short: what the cloud applied stays unknown to the
    // client, which must keep its files, rows and cursor as they were.
    void cutCycle() {
        note("every reply cut short");
        setPlan(1.0, {FaultKind::cutBody});
        if (!pumpUntil([&] { return quiet(); }))
            return;
        const auto filesBefore = snapshotTree(root_);
        const auto storeBefore = storeDigest();
        cycle();
        const auto filesAfter = snapshotTree(root_);
        for (const auto& [path, bytes] : filesBefore.entries) {
            auto after = filesAfter.entries.find(path);
            if (after == filesAfter.entries.end())
                ADD_FAILURE() << "a cut reply removed " << path;
            else if (after->second != bytes)
                ADD_FAILURE() << "a cut reply changed " << path;
        }
        for (const auto& [path, bytes] : filesAfter.entries) {
            if (!filesBefore.entries.contains(path))
                ADD_FAILURE() << "a cut reply created " << path;
        }
        EXPECT_EQ(storeDigest(), storeBefore) << "a cut reply changed a row or the cursor";
        setPlan(kFaultProbability, {});
    }

    // Every request fails: the cycle gives up rather than trying each item.
    void failingCycle() {
        note("every request fails");
        setPlan(1.0, {});
        if (!pumpUntil([&] { return quiet(); }))
            return;
        const std::size_t pending = dirtyPaths().size();
        cycle();
        std::size_t sent = 0;
        for (const auto& request : lastCycleRequests_)
            sent += isSignInEndpoint(FakeCloud::endpointKey(request.endpoint)) ? 0 : 1;
        EXPECT_LE(sent, pending + 5) << "I7 while every request failed a cycle sent " << sent
                                     << " requests for " << pending << " pending items";
        setPlan(kFaultProbability, {});
    }

    void setPlan(double probability, std::vector<FaultKind> kinds) {
        FaultPlan plan;
        plan.seed = static_cast<std::uint64_t>(seed_) * 1000 + planCount_++;
        plan.probability = probability;
        if (!kinds.empty())
            plan.kinds = std::move(kinds);
        plan.stall = kClientTimeout * 2;
        cloud_.setFaultPlan(plan);
    }

    void checkAfterCycle(const std::string& end) {
        // A transient fault is never the member's to mend.
        for (const auto& file : itemFiles()) {
            if (readFile(file).find("\n_sync_error:") != std::string::npos)
                ADD_FAILURE() << "_sync_error after a transient fault in " << file;
        }
        // A 401 burst is answered by a refresh, never by signing out.
        if (!state_->authState().isAuthenticated() && !refreshesRefused_)
            ADD_FAILURE() << "signed out by a fault";
        // Refreshes are never refused here, so "Authentication expired" may
        // only follow a refreshed token refused at once again: a request
        // refused after a refresh, right behind it, the same as the one
        // refused before it.
        const auto lines = printed_->lines();
        const auto requests = cloud_.requests();
        bool refusedTwice = false;
        for (std::size_t i = std::max<std::size_t>(checkedRequests_, 2); i < requests.size(); ++i) {
            const auto& retry = requests[i];
            const auto& refresh = requests[i - 1];
            const auto& first = requests[i - 2];
            refusedTwice =
                refusedTwice ||
                (retry.fault == faultName(FaultKind::unauthorizedBurst) && isRefresh(refresh) &&
                 first.endpoint == retry.endpoint && first.body == retry.body);
        }
        std::string expired;
        for (std::size_t i = checkedLines_; i < lines.size(); ++i)
            if (lines[i].find("Authentication expired") != std::string::npos)
                expired = lines[i];
        if (state_->syncState().message.find("Authentication expired") != std::string::npos)
            expired = "shown after " + end;
        if (!expired.empty() && !refusedTwice && !refreshesRefused_)
            ADD_FAILURE() << "\"Authentication expired\" though no refresh or refreshed token was "
                             "refused: "
                          << expired;
        checkedLines_ = lines.size();
        checkedRequests_ = requests.size();
        std::size_t bursts = 0;
        std::size_t refreshes = 0;
        for (const auto& request : requests) {
            bursts += request.fault == faultName(FaultKind::unauthorizedBurst);
            refreshes += isRefresh(request);
        }
        if (refreshes > bursts)
            ADD_FAILURE() << refreshes << " refreshes for " << bursts << " 401 bursts";
    }

    // ---- the member's side ----

    std::string marker() { return "m" + std::to_string(seed_) + "x" + std::to_string(++markers_); }
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    void note(std::string line) {
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_);
        trace_.push_back(std::to_string(at.count()) + " ms  " + std::move(line));
    }

    std::vector<fs::path> itemFiles() const {
        std::vector<fs::path> files;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".") || name == "attachments") {
                if (it->is_directory(error))
                    it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(error) && it->path().extension() == ".md" &&
                it->path().string().find("/content/") != std::string::npos)
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    void localChange() {
        if (chance(0.65))
            localEdit();
        else
            localCreate();
    }

    // A file of a synced item gets a line of its own.
    void localEdit() {
        std::vector<std::pair<fs::path, platform::Uuid>> synced;
        for (const auto& file : itemFiles()) {
            auto parsed = core::MarkdownSerializer::parseFrontMatter(readFile(file));
            if (!parsed)
                continue;
            auto id = parsed->frontMatter.find("id");
            if (id == parsed->frontMatter.end() || !id->second.isText())
                continue;
            if (auto uuid = platform::Uuid::parse(id->second.asText()))
                synced.emplace_back(file, *uuid);
        }
        if (synced.empty())
            return localCreate();
        const auto& [file, id] =
            synced[static_cast<std::size_t>(pick(0, static_cast<int>(synced.size()) - 1))];
        const std::string mark = marker();
        writeFile(file, readFile(file) + "\n" + mark + "\n");
        edits_.push_back({id, mark});
        touched_.insert(file.string());
        note("local edit " + file.lexically_relative(root_).string() + " " + mark);
    }

    void localCreate() {
        const std::string mark = marker();
        const bool inCore = chance(0.5);
        const fs::path folder = root_ / (inCore ? "units/core" : "projects/apollo") /
                                "content/tasks" / (chance(0.5) ? "open" : "done");
        fs::create_directories(folder);
        const fs::path file = folder / ("new-" + mark + ".md");
        writeFile(file, "---\ntype: task\ntitle: New " + mark + "\n---\n\nBody of " + mark + "\n");
        creations_.push_back(mark);
        touched_.insert(file.string());
        note("local create " + file.lexically_relative(root_).string());
    }

    // Whether the watcher has marked every file the step wrote; when not,
    // lets the watcher's debounce run on.
    bool touchedMarked() {
        const auto dirty = dirtyPaths();
        bool all = true;
        for (const auto& path : touched_)
            all = all && dirty.contains(path);
        if (!all)
            scheduler_->advance(std::chrono::milliseconds(250));
        return all;
    }

    // The watcher has marked every file the step wrote.
    bool waitForLocalChanges() {
        const bool seen = pumpUntil([&] { return touchedMarked(); });
        if (!seen)
            ADD_FAILURE() << "the watcher never marked the step's files";
        touched_.clear();
        return seen;
    }

    // After edits made during a cycle: the download may have kept one aside
    // and written the cloud's version in its place, which leaves nothing to
    // mark; the state check judges where each edit went.
    void letTheWatcherReport() {
        int rounds = 0;
        pumpUntil([&] { return touchedMarked() || ++rounds > 12; });
        touched_.clear();
    }

    // ---- the cloud's side ----

    void remoteCreate() {
        const auto item =
            cloud_.createItem(chance(0.5) ? core_ : apollo_, "task", "Remote " + marker(),
                              chance(0.5) ? "open" : "done", "Body " + marker());
        note("remote create " + item.contentId);
    }

    void remoteChange() {
        const auto all = cloud_.items();
        if (all.empty() || chance(0.15))
            return remoteCreate();
        auto item = all[static_cast<std::size_t>(pick(0, static_cast<int>(all.size()) - 1))];
        if (item.archivedAt) {
            cloud_.restoreItem(item.id);
            note("remote restore " + item.contentId);
            return;
        }
        switch (pick(0, 4)) {
            case 0:
                item.body = item.body.value_or("") + "\nRemote " + marker();
                note("remote edit " + item.contentId);
                break;
            case 1:
                item.status = item.status == "open" ? "done" : "open";
                note("remote status " + item.contentId + " " + *item.status);
                break;
            case 2:
                item.slug = "renamed-" + marker();
                note("remote rename " + item.contentId + " " + *item.slug);
                break;
            case 3:
                cloud_.archiveItem(item.id);
                note("remote archive " + item.contentId);
                return;
            case 4: {
                const core::Space& to = item.spaceId == core_.spaceId ? apollo_ : core_;
                item.spaceId = to.spaceId;
                item.spaceType = to.spaceType;
                note("remote move " + item.contentId + " to " + to.spaceName);
                break;
            }
        }
        cloud_.putItem(item);
    }

    // An edit that reached the cloud is kept even when a later edit of
    // someone else replaces it there.
    void dropEditsTheCloudHas() {
        std::string everything;
        for (const auto& item : cloud_.items())
            everything += item.title + "\n" + item.body.value_or("") + "\n";
        std::erase_if(edits_, [&](const ExpectedChanges::Edit& edit) {
            for (std::size_t at = everything.find(edit.marker); at != std::string::npos;
                 at = everything.find(edit.marker, at + 1)) {
                const std::size_t end = at + edit.marker.size();
                if (end == everything.size() ||
                    !std::isalnum(static_cast<unsigned char>(everything[end])))
                    return true;
            }
            return false;
        });
    }

    // ---- the store, read-only ----

    fs::path storePath() const { return home_.path() / "Tessaline" / ".state.db"; }

    std::set<std::string> dirtyPaths() const {
        std::set<std::string> paths;
        platform::Connection db(storePath().string(), platform::OpenMode::readOnly,
                                std::chrono::milliseconds(5000));
        for (const auto& row : platform::fetchAll<core::DirtyFileRecord>(db))
            paths.insert(row.path);
        return paths;
    }

    std::string storeDigest() const {
        platform::Connection db(storePath().string(), platform::OpenMode::readOnly,
                                std::chrono::milliseconds(5000));
        std::string digest;
        db.transaction(platform::TransactionKind::deferred, [&] {
            for (auto& record : platform::fetchAll<core::ContentItemRecord>(
                     db, "SELECT * FROM content_items ORDER BY id")) {
                if (auto item = core::contentItemFromRecord(std::move(record)))
                    digest += item->toJson().dump() + "\n";
            }
            for (const auto& cursor : platform::fetchAll<core::SyncCursorRecord>(db))
                digest += cursor.orgId + " " + std::to_string(cursor.latestSeq) + "\n";
        });
        return digest;
    }

    // ---- the end ----

    void finalCheck() {
        StateCheckInput input;
        input.home = home_.path();
        input.organizationFolder = root_;
        input.cloud = &cloud_;
        input.expected.edits = edits_;
        input.expected.creations = creations_;
        input.homeBefore = homeBefore_;
        // What the client was given to keep secret, as the cloud saw it sent.
        input.secrets = {cloud_.anonKey()};
        for (const auto& request : cloud_.requests()) {
            if (auto bearer = request.header("Authorization");
                bearer && startsWith(*bearer, "Bearer "))
                input.secrets.push_back(bearer->substr(7));
        }
        const fs::path printed = outputs_.path() / "printed.txt";
        std::string text;
        for (const auto& line : printed_->lines())
            text += line + "\n";
        writeFile(printed, text);
        input.outputs = {printed, home_.path() / "Tessaline" / ".tvx.log"};
        for (const auto& difference : checkState(input))
            ADD_FAILURE() << difference;
    }

    int seed_;
    std::mt19937 rng_;
    Clock::time_point began_ = Clock::now();
    TempDir home_{"stage3"};
    TempDir outputs_{"stage3-out"};
    fs::path root_ = home_.path() / "Tessaline" / "acme";
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    std::shared_ptr<app::PumpedMainQueue> queue_ = std::make_shared<app::PumpedMainQueue>(clock_);
    std::shared_ptr<platform::ManualScheduler> scheduler_ =
        std::make_shared<platform::ManualScheduler>(clock_);
    std::shared_ptr<platform::Executor> executor_ =
        std::make_shared<platform::Executor>(platform::makeThreadWorkerPool(), scheduler_);
    std::shared_ptr<platform::CaptureLogSink> printed_ =
        std::make_shared<platform::CaptureLogSink>();
    FakeCloud cloud_;
    core::Space core_;
    core::Space apollo_;
    TreeSnapshot homeBefore_;
    std::mutex browserMutex_;
    std::vector<std::thread> browsers_;
    std::shared_ptr<app::AppState> state_;

    int markers_ = 0;
    bool refreshesRefused_ = false;
    std::size_t checkedLines_ = 0;
    std::size_t checkedRequests_ = 0;
    std::uint64_t planCount_ = 0;
    std::set<std::string> touched_;
    std::vector<ExpectedChanges::Edit> edits_;
    std::vector<std::string> creations_;
    std::vector<RecordedRequest> lastCycleRequests_;
    std::vector<std::string> trace_;
};

class CloudFaultStage : public ::testing::TestWithParam<int> {};

TEST_P(CloudFaultStage, ClientAndCloudAgreeAfterFaults) {
    const SeedRange range = seedRange();
    const auto began = Clock::now();
    int ran = 0;
    for (int seed = range.first; seed < range.first + range.count; ++seed) {
        if (seed % kShards != GetParam())
            continue;
        std::cout << "[cloud faults] seed " << seed << std::endl;
        ++ran;
        SCOPED_TRACE("seed " + std::to_string(seed));
        CoreUnderFaults run(seed);
        run.run();
        if (HasFailure()) {
            std::string trace;
            for (const auto& line : run.trace())
                trace += "  " + line + "\n";
            ADD_FAILURE() << "seed " << seed << " failed; its steps:\n"
                          << trace << "replay: TESSALINE_STAGE_SEED=" << seed << " "
                          << thisProgram() << " --gtest_filter='*/" << seed % kShards << "'";
            break;
        }
    }
    const auto wall = std::chrono::duration<double>(Clock::now() - began).count();
    std::cout << "[cloud faults] shard " << GetParam() << ": " << ran << " seeds x " << kSteps
              << " steps in " << wall << " s" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Shard, CloudFaultStage, ::testing::Range(0, kShards));

TEST(CloudFaultStageSession, AuthenticationExpiresAfterRefusedRefreshes) {
    CoreUnderFaults run(0);
    run.refuseRefreshes();
    if (::testing::Test::HasFailure()) {
        std::string trace;
        for (const auto& line : run.trace())
            trace += "  " + line + "\n";
        ADD_FAILURE() << "its steps:\n" << trace;
    }
}

}  // namespace
}  // namespace tessaline::testsupport
