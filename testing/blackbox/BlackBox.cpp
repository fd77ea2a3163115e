/*
 * Runs the tray program as a child in a temporary folder and turns its log, store and instance
 * channel into steps a test can wait on. The child's environment points it at the in-process
 * cloud, and requests reach it through the channel or a second process. Results are read back by
 * polling: take a byte position in the log, act, then search what lies after that position, in
 * this order, or a quick answer is missed. Sign-in, sync and settling are built from these pieces.
 * A watch samples the dirty paths on its own thread and shares them under a mutex.
 */
#include "testing/blackbox/BlackBox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/InstanceChannel.h"
#include "core/store/RowRecords.h"
#include "platform/sqlite/Connection.h"
#include "platform/sqlite/Record.h"

namespace tessaline::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The browser: it fetches the page the program opens and follows its
// redirect to the program's loopback callback, in the background, as a
// browser outlives the opener. No proxy: everything is on 127.0.0.1.
constexpr const char* kBrowser = R"(#!/usr/bin/python3
import os, sys, urllib.request
if os.fork() == 0:
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(sys.argv[1], timeout=30).read()
    except Exception as error:
        sys.stderr.write("xdg-open stub: %s\n" % error)
    os._exit(0)
)";

// Reads from byte `from` to the end. A file that cannot be opened reads as empty, so pollers can
// start before the program has created it.
std::string slurp(const fs::path& path, std::uintmax_t from = 0) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file that does not exist yet counts as size 0, so a mark taken before the first log line
// covers the whole later log.
std::uintmax_t sizeOf(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

BlackBox::BlackBox() {
    fs::create_directories(root_.path() / "home");
    fs::create_directories(root_.path() / "run");
    // The XDG convention wants the runtime folder accessible to its owner alone.
    fs::permissions(root_.path() / "run", fs::perms::owner_all);
    fs::create_directories(root_.path() / "bin");
    const fs::path browser = root_.path() / "bin" / "xdg-open";
    writeFile(browser, kBrowser);
    fs::permissions(browser, fs::perms::owner_all);
    // Where this process finds the program's instance channel, and where an
    // MCP child started from here looks for the tray.
    ::setenv("XDG_RUNTIME_DIR", (root_.path() / "run").c_str(), 1);
}

// The child must end here, before the members go: its folder and the cloud it talks to are
// destroyed after this body.
BlackBox::~BlackBox() {
    if (program_ && program_->running())
        kill();
}

fs::path BlackBox::home() const {
    return root_.path() / "home";
}

fs::path BlackBox::workspace() const {
    return home() / "Tessaline";
}

fs::path BlackBox::logFile() const {
    return workspace() / ".tvx.log";
}

fs::path BlackBox::organizationFolder() const {
    // The last match counts, so after a restart the newest start's folder is returned. The path is
    // the rest of that line; while no newline follows yet, the rest of the log is taken.
    static const std::string kLine = "performInitialSync: workspace root set to ";
    const std::string log = slurp(logFile());
    const std::size_t at = log.rfind(kLine);
    if (at == std::string::npos)
        return {};
    const std::size_t begin = at + kLine.size();
    return log.substr(begin, log.find('\n', begin) - begin);
}

std::vector<std::string> BlackBox::environment() const {
    // The private bin folder comes first, so its xdg-open is found before an installed one, while
    // the rest of the caller's PATH stays usable.
    const char* path = std::getenv("PATH");
    return {"QT_QPA_PLATFORM=offscreen",
            "TESSALINE_TEST_CONTROL=1",
            "XDG_RUNTIME_DIR=" + (root_.path() / "run").string(),
            "SUPABASE_URL=" + cloud_.baseURL(),
            "SUPABASE_ANON_KEY=" + cloud_.anonKey(),
            "PATH=" + (root_.path() / "bin").string() + (path ? std::string(":") + path : "")};
}

void BlackBox::launch() {
    if (program_ && program_->running())
        throw std::logic_error("BlackBox: the program still runs");
    // The counter names the output file and then moves on: the first start writes out-0.txt and
    // leaves starts_ at 1, which outputFile() relies on.
    program_ =
        std::make_unique<TrayProgram>(home(), std::vector<std::string>{}, environment(),
                                      root_.path() / ("out-" + std::to_string(starts_++) + ".txt"));
}

void BlackBox::start() {
    launch();
    const app::InstancePaths paths = app::instancePaths(workspace());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // A child that exits early ends the loop at once instead of using up the 30 seconds. The
    // deadline is checked between attempts, so an attempt already begun may run past it.
    while (std::chrono::steady_clock::now() < deadline && program_->running()) {
        // Not running yet: it has not taken its lock.
        const app::ForwardOutcome outcome = app::forwardToInstance(paths, {"menu"}, 30s);
        if (outcome == app::ForwardOutcome::delivered)
            return;
        // An instance that took the request but gave no answer is not retried; the other outcomes
        // lead to a new attempt after 10 ms.
        if (outcome == app::ForwardOutcome::noAnswer)
            break;
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("BlackBox::start: the program did not answer");
}

bool BlackBox::running() {
    return program_ && program_->running();
}

std::optional<int> BlackBox::terminate(std::chrono::milliseconds limit) {
    if (!program_)
        return std::nullopt;
    program_->signal(SIGTERM);
    std::optional<int> status = program_->exitStatus(limit);
    // The status stays empty even after the forced kill, so the caller can tell a clean exit from
    // one that had to be enforced.
    if (!status)
        kill();
    return status;
}

void BlackBox::kill() {
    if (!program_)
        return;
    program_->signal(SIGKILL);
    // Waiting for the end matters: callers inspect the store and files right afterwards, and the
    // child must no longer be writing them.
    program_->exitStatus(60s);
}

std::optional<std::vector<std::string>> BlackBox::ask(const std::vector<std::string>& lines) {
    std::vector<std::string> answers;
    // Undelivered lines give nullopt, which differs from an empty list of answers to delivered
    // ones.
    if (app::forwardToInstance(app::instancePaths(workspace()), lines, 30s, &answers) !=
        app::ForwardOutcome::delivered)
        return std::nullopt;
    return answers;
}

bool BlackBox::press(const std::string& title) {
    const auto answers = ask({"press " + title});
    return answers && answers->size() == 1 && answers->front() == "ok";
}

bool BlackBox::requestSync() {
    // Second starts have a counter of their own, so their files do not shift the out-N numbering
    // of the main program.
    TrayProgram second(home(), {"tessaline://sync"}, environment(),
                       root_.path() / ("second-" + std::to_string(secondStarts_++) + ".txt"));
    // An empty status, from a process still running after 30 seconds, compares unequal to 0 and so
    // counts as failure.
    return second.exitStatus(30s) == 0;
}

std::unique_ptr<MCPChildProcess> BlackBox::startMCP() {
    auto mcp = std::make_unique<MCPChildProcess>(home());
    mcp->initialize();
    return mcp;
}

fs::path BlackBox::outputFile() const {
    if (starts_ == 0)
        return {};
    // starts_ already counts the latest launch: after two starts it is 2 and the current file is
    // out-1.txt.
    return root_.path() / ("out-" + std::to_string(starts_ - 1) + ".txt");
}

bool BlackBox::waitForOutput(const std::string& text, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The file is searched before the clock is checked, so text already present is found even with
    // a bound of zero.
    while (slurp(outputFile()).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

BlackBox::LogMark BlackBox::mark() const {
    return sizeOf(logFile());
}

std::string BlackBox::logSince(LogMark from) const {
    return slurp(logFile(), from);
}

// The text standing earliest in the log wins, whatever its place in `texts`: with matches at 120
// for index 0 and at 40 for index 1, the result is 1. At equal positions the lower index wins. The
// log is searched at least once, even when the bound is zero or negative.
std::optional<std::size_t> BlackBox::waitForAnyLog(const std::vector<std::string>& texts,
                                                   LogMark from,
                                                   std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Reading again from the same mark finds a text that was only half written in the round
        // before.
        const std::string log = logSince(from);
        std::optional<std::size_t> first;
        std::size_t firstAt = std::string::npos;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t at = log.find(texts[i]);
            if (at != std::string::npos && at < firstAt) {
                firstAt = at;
                first = i;
            }
        }
        if (first || std::chrono::steady_clock::now() >= deadline)
            return first;
        std::this_thread::sleep_for(5ms);
    }
}

bool BlackBox::waitForLog(const std::string& text, LogMark from,
                          std::chrono::milliseconds bound) const {
    return waitForAnyLog({text}, from, bound).has_value();
}

bool BlackBox::signIn(std::chrono::milliseconds bound) {
    // The mark comes before the press, so an ending logged at once is still seen.
    const LogMark from = mark();
    if (!press("Sign In"))
        return false;
    // The failure lines are listed so that a failed sync ends the wait early. Index 0 alone means
    // success; a timeout is empty and compares unequal.
    return waitForAnyLog({"performInitialSync: sync complete", "performInitialSync: sync FAILED",
                          "performInitialSync: ERROR", "performInitialSync: no orgs"},
                         from, bound) == 0u;
}

bool BlackBox::sync(std::chrono::milliseconds bound, std::string* ending) {
    static const std::vector<std::string> kEndings = {
        "syncNow: complete",          "syncNow: FAILED",        "syncNow: ERROR",
        "syncNow: protocol mismatch", "syncNow: Max full-sync", "syncNow: no current org"};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round takes a new mark, so lines from an earlier request cannot answer this one.
        const LogMark from = mark();
        if (!requestSync())
            return false;
        // Both waits share the one deadline. The rest may be negative by then, which still allows
        // one look at the log.
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        };
        // A busy program retries the request once the running cycle ends,
        // or leaves it to another cycle that began meanwhile, whose end
        // this cannot tell from the log: asked again then.
        const auto begun = waitForAnyLog(
            {"syncNow: starting manual sync", "syncNow: retry skipped", "syncNow: no current org"},
            from, left());
        if (!begun)
            return false;
        if (*begun == 1)
            continue;
        const std::string log = logSince(from);
        const LogMark started = from + log.find(*begun == 0 ? "syncNow: starting manual sync"
                                                            : "syncNow: no current org");
        const auto ended = waitForAnyLog(kEndings, started, left());
        if (!ended)
            return false;
        if (ending) {
            const std::string after = logSince(started);
            // The reported ending runs from the matched text to the end of its line, leaving out
            // whatever the log puts before it.
            const std::size_t at = after.find(kEndings[*ended]);
            *ending = after.substr(at, after.find('\n', at) - at);
        }
        return *ended == 0;
    }
    return false;
}

// A failed cycle or one that moved something resets the count: moved, quiet, failed, quiet, quiet
// counts 0, 1, 0, 1, 2 and succeeds at the fifth. Fewer than two cycles can never succeed.
bool BlackBox::settle(int cycles) {
    int quiet = 0;
    for (int i = 0; i < cycles && quiet < 2; ++i) {
        std::string ending;
        if (!sync(30s, &ending))
            quiet = 0;
        else
            quiet = ending.find("— 0 downloaded, 0 uploaded") != std::string::npos ? quiet + 1 : 0;
    }
    return quiet >= 2;
}

// An empty result may mean no store yet, an unreadable store or nothing dirty, so one empty answer
// does not prove that no file is marked. The waits call this repeatedly for that reason.
std::vector<std::string> BlackBox::dirtyPaths() const {
    std::vector<std::string> paths;
    const fs::path store = workspace() / ".state.db";
    if (!fs::exists(store))
        return paths;
    try {
        platform::Connection db(store.string(), platform::OpenMode::readOnly, 5s);
        for (const auto& dirty : platform::fetchAll<core::DirtyFileRecord>(db))
            paths.push_back(dirty.path);
    } catch (const std::exception&) {
        // Not readable this moment (a migration under way): nothing seen.
    }
    return paths;
}

namespace {

// Waits until every file is marked: `dropMarked` takes out of the set the
// paths now marked. A path the log shows released was marked and already
// synced, which counts too.
bool waitForMarks(const std::vector<fs::path>& files, std::chrono::milliseconds bound,
                  const std::function<std::string()>& log,
                  const std::function<void(std::set<std::string>&)>& dropMarked) {
    // A path leaves this set once it has been seen and never returns, so the files need not be
    // marked at the same moment. Paths are compared as exact strings, duplicates merge, and an
    // empty list succeeds at once.
    std::set<std::string> waiting;
    for (const fs::path& file : files)
        waiting.insert(file.string());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!waiting.empty()) {
        dropMarked(waiting);
        const std::string text = log();
        std::erase_if(waiting, [&](const std::string& path) {
            // The space after the path keeps a longer name from matching: a release of /w/a.md.bak
            // does not count for /w/a.md.
            return text.find("releasePath: " + path + " ") != std::string::npos;
        });
        if (waiting.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(5ms);
    }
    for (const std::string& path : waiting)
        std::cout << "never marked dirty: " << path << std::endl;
    return waiting.empty();
}

}  // namespace

// Samples the store between sleeps, so a mark set and cleared between two samples can be missed
// unless the log names its release. DirtyWatch samples more often and remembers what it saw.
bool BlackBox::waitUntilMarked(const std::vector<fs::path>& files, LogMark since,
                               std::chrono::milliseconds bound) const {
    return waitForMarks(
        files, bound, [&] { return logSince(since); },
        [&](std::set<std::string>& waiting) {
            for (const std::string& path : dirtyPaths())
                waiting.erase(path);
        });
}

// Shared by the poller and the waiting test. The mutex guards `seen`, which only grows; `stop` is
// atomic and is read without the lock.
struct BlackBox::DirtyWatch::State {
    std::mutex mutex;
    std::set<std::string> seen;
    std::atomic<bool> stop{false};
};

// The log position is taken before the poller starts, so releases from then on count. The thread
// uses the box by reference, so the box must outlive the watch.
BlackBox::DirtyWatch::DirtyWatch(const BlackBox& box)
    : box_(box), since_(box.mark()), state_(std::make_shared<State>()) {
    poller_ = std::thread([&box, state = state_] {
        while (!state->stop) {
            const std::vector<std::string> paths = box.dirtyPaths();
            {
                // The store is read before the lock is taken, so a slow read does not hold up a
                // waiting test.
                std::lock_guard lock(state->mutex);
                state->seen.insert(paths.begin(), paths.end());
            }
            std::this_thread::sleep_for(2ms);
        }
    });
}

BlackBox::DirtyWatch::~DirtyWatch() {
    state_->stop = true;
    // The poller finishes its current read and sleep first. Without the join, destroying a running
    // std::thread would terminate the process.
    poller_.join();
}

// Paths stay in `seen` after a cycle has cleared them, so this may be called after the marks are
// gone. For the same reason, a file marked earlier in this watch satisfies a later wait at once; a
// second edit of it needs a new watch.
bool BlackBox::DirtyWatch::waitUntilMarked(const std::vector<fs::path>& files,
                                           std::chrono::milliseconds bound) {
    return waitForMarks(
        files, bound, [&] { return box_.logSince(since_); },
        [&](std::set<std::string>& waiting) {
            std::lock_guard lock(state_->mutex);
            std::erase_if(waiting,
                          [&](const std::string& path) { return state_->seen.contains(path); });
        });
}

void BlackBox::expectState(const StateCheckInput& input, std::uint64_t seed) const {
    // ADD_FAILURE does not stop the test, so every difference is reported.
    for (const std::string& difference : checkState(input))
        ADD_FAILURE() << difference;
    // This is also true for failures from before this check, so the seed and log are printed even
    // when the state itself agrees.
    if (::testing::Test::HasFailure())
        std::cout << "replay: TESSALINE_STAGE_SEED=" << seed << "\n--- log ---\n"
                  << logSince(0) << std::endl;
}

std::vector<fs::path> BlackBox::outputs() const {
    std::vector<fs::path> files;
    // Looks at the top of the temporary folder without descending, so text files in the program's
    // home are not taken for output.
    for (const auto& entry : fs::directory_iterator(root_.path())) {
        if (entry.path().extension() == ".txt")
            files.push_back(entry.path());
    }
    files.push_back(logFile());
    // Directory order is unspecified; sorting makes the list repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> BlackBox::secrets() const {
    std::vector<std::string> secrets = cloud_.issuedSecrets();
    secrets.push_back(cloud_.anonKey());
    return secrets;
}

// The result points at this box's cloud and must not outlive it. Secrets and output files are
// listed as of this call, so tokens issued or programs started later are not covered.
StateCheckInput BlackBox::stateInput(ExpectedChanges expected) const {
    return StateCheckInput{
        .home = home(),
        .organizationFolder = organizationFolder(),
        .cloud = &cloud_,
        .expected = std::move(expected),
        .secrets = secrets(),
        .outputs = outputs(),
    };
}

std::optional<fs::path> BlackBox::itemFile(const platform::Uuid& id) const {
    const fs::path folder = organizationFolder();
    if (folder.empty())
        return std::nullopt;
    const std::string lower = id.lower();
    const std::string upper = id.upper();
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().starts_with(".")) {
            // A hidden folder is skipped with everything below it; a hidden file is just passed
            // over.
            if (it->is_directory(error))
                it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() != ".md" || !it->is_regular_file(error))
            continue;
        const std::string text = slurp(it->path());
        // The search starts at 3 to get past the opening "---". In "---\nid: x\n---\nbody" the
        // closing mark is found at 9, so an id quoted in the body cannot match. Without a closing
        // mark the whole text is searched.
        const std::size_t end = text.find("\n---", 3);
        const std::string front = text.substr(0, end);
        // The id may be written in either letter case, bare or after a double quote, so all four
        // forms are tried.
        if (front.find("id: " + lower) != std::string::npos ||
            front.find("id: " + upper) != std::string::npos ||
            front.find("id: \"" + lower) != std::string::npos ||
            front.find("id: \"" + upper) != std::string::npos)
            return it->path();
    }
    return std::nullopt;
}

}  // namespace tessaline::testsupport
