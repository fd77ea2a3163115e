// Two processes, one store: the tray syncing while an agent's MCP child edits
// the same workspace, the store's write lock held from outside, and the tray
// restarted under the agent's feet. No tool may answer a busy error, every
// edit of the agent must reach the cloud, no process may move or replace the
// database, and each sync the agent asks for must be followed by a cycle.
//
// The CI runs one round of 45 s; TESSALINE_SOAK=1 runs fourteen (about ten
// minutes). The counts of a round are fixed, whatever the machine's speed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlite/Connection.h"
#include "testing/blackbox/BlackBox.h"

namespace tessaline::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRound = 45s;
constexpr int kCallsPerRound = 300;
constexpr int kUpdateTargets = 10;
// Each tenth of a round's calls: two creations, three updates, one archive,
// two searches, one attachment list and one sync.
constexpr const char* kMix[] = {"create",           "update", "search",  "update", "create",
                                "list_attachments", "update", "archive", "search", "sync"};
constexpr int kArchivesPerRound = kCallsPerRound / 10;
// Within each round: the write lock held twice, the tray restarted between.
constexpr auto kFirstHold = 10s;
constexpr auto kRestart = 20s;
constexpr auto kSecondHold = 32s;
constexpr auto kHoldFor = 3s;

int rounds() {
    const char* soak = std::getenv("TESSALINE_SOAK");
    return soak != nullptr && std::string(soak) == "1" ? 14 : 1;
}

// What came out of the outside world's steps, for the checks at the end.
struct Outside {
    std::vector<std::string> failures;
    std::mutex mutex;
    void fail(std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(what));
    }
};

// Asks the tray for a cycle each second, as `tessaline tessaline://sync`
// would, except while the tray is being restarted (a second start would
// then become the tray itself).
class Syncer {
  public:
    Syncer(BlackBox& box, std::mutex& trayGate, Outside& outside)
        : thread_([this, &box, &trayGate, &outside] {
              std::unique_lock stop(mutex_);
              while (!stopped_) {
                  const auto next = Clock::now() + 1s;
                  {
                      std::lock_guard gate(trayGate);
                      try {
                          if (!box.requestSync())
                              outside.fail("a second start did not hand tessaline://sync over");
                      } catch (const std::exception& error) {
                          outside.fail(std::string("a second start failed: ") + error.what());
                      }
                      ++requests_;
                  }
                  wake_.wait_until(stop, next, [this] { return stopped_; });
              }
          }) {}
    ~Syncer() { stop(); }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    int requests() const { return requests_; }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Holds the store's write lock for a while through a connection of its own,
// as another writer would.
void holdWriteLock(const fs::path& database, Outside& outside) {
    try {
        platform::Connection connection(database.string(), platform::OpenMode::readWrite, 10s);
        connection.executeScript("BEGIN IMMEDIATE");
        std::this_thread::sleep_for(kHoldFor);
        connection.executeScript("COMMIT");
    } catch (const std::exception& error) {
        outside.fail(std::string("the test could not hold the write lock: ") + error.what());
    }
}

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool isBusyAnswer(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("busy") != std::string::npos || lower.find("locked") != std::string::npos ||
           lower.find("could not be recorded") != std::string::npos;
}

// The log's lines on conflicts, and every line naming the item of the first
// copy: what a false copy needs to be explained.
std::string conflictLines(const std::string& log, const std::string& contentId) {
    std::string lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find("conflict") != std::string::npos ||
            line.find("unsent") != std::string::npos ||
            line.find("CONFLICT") != std::string::npos ||
            (!contentId.empty() && line.find(contentId) != std::string::npos))
            lines += line + "\n";
        start = end + 1;
    }
    return lines;
}

TEST(TwoProcessesStage, TraySyncsWhileAnAgentEditsTheSameStore) {
    const auto began = Clock::now();
    const int roundCount = rounds();
    BlackBox box;
    const core::Space space = box.cloud().addSpace("unit", "Core");
    std::vector<core::ContentItem> updateTargets;
    for (int i = 0; i < kUpdateTargets; ++i)
        updateTargets.push_back(box.cloud().createItem(space, "task", "Edited " + std::to_string(i),
                                                       "open", "Seeded body"));
    std::vector<core::ContentItem> archiveTargets;
    for (int i = 0; i < kArchivesPerRound * roundCount; ++i)
        archiveTargets.push_back(box.cloud().createItem(
            space, "task", "Archived " + std::to_string(i), "open", "To archive"));
    const TreeSnapshot homeBefore = snapshotTree(box.home());

    box.start();
    ASSERT_TRUE(box.signIn()) << box.logSince(0);
    const fs::path database = box.workspace() / ".state.db";
    const ino_t databaseInode = inodeOf(database);
    ASSERT_NE(databaseInode, 0u);

    auto mcp = box.startMCP();
    const auto activityBegan = Clock::now();
    Outside outside;
    std::mutex trayGate;
    std::atomic<bool> trayDown{false};
    std::atomic<int> restarts{0};

    // The outside world's steps at fixed offsets of each round.
    std::thread conductor([&] {
        for (int round = 0; round < roundCount; ++round) {
            const auto start = activityBegan + round * kRound;
            std::this_thread::sleep_until(start + kFirstHold);
            holdWriteLock(database, outside);
            std::this_thread::sleep_until(start + kRestart);
            {
                std::lock_guard gate(trayGate);
                trayDown = true;
                if (box.terminate() != 0)
                    outside.fail("the tray did not end cleanly on SIGTERM");
                try {
                    box.start();
                } catch (const std::exception& error) {
                    outside.fail(std::string("the tray did not restart: ") + error.what());
                }
                ++restarts;
                trayDown = false;
            }
            std::this_thread::sleep_until(start + kSecondHold);
            holdWriteLock(database, outside);
        }
    });
    Syncer syncer(box, trayGate, outside);

    std::map<platform::Uuid, std::string> lastEdit;
    ExpectedChanges expected;
    std::vector<BlackBox::LogMark> syncMarks;
    std::vector<std::string> toolFailures;
    int archived = 0;
    const int calls = kCallsPerRound * roundCount;
    const auto pace = std::chrono::duration_cast<Clock::duration>(kRound) / kCallsPerRound;
    for (int call = 0; call < calls; ++call) {
        std::this_thread::sleep_until(activityBegan + call * pace);
        const std::string kind = kMix[call % 10];
        // Of one width, so that no marker is part of another.
        char marker[16];
        std::snprintf(marker, sizeof marker, "tp%05dx", call);
        const bool downBefore = trayDown;
        const int restartsBefore = restarts;
        const BlackBox::LogMark before = box.mark();
        MCPChildProcess::ToolAnswer answer;
        if (kind == "create") {
            answer =
                mcp->callTool("create_content", {{"space_id", space.spaceId.lower()},
                                                 {"type_key", "task"},
                                                 {"title", std::string("Agent note ") + marker},
                                                 {"body", "Written by the agent"},
                                                 {"status", "open"}});
            expected.creations.push_back(marker);
        } else if (kind == "update") {
            const core::ContentItem& target =
                updateTargets[(call / 10 * 3 + call % 3) % kUpdateTargets];
            answer = mcp->callTool(
                "update_content",
                {{"content_id", target.contentId}, {"body", std::string("Agent edit ") + marker}});
            lastEdit[target.id] = marker;
        } else if (kind == "archive") {
            answer = mcp->callTool("archive_content",
                                   {{"content_id", archiveTargets[archived++].contentId}});
        } else if (kind == "search") {
            answer = mcp->callTool("search", {{"query", "Agent"}, {"limit", 5}});
        } else if (kind == "list_attachments") {
            answer =
                mcp->callTool("list_attachments",
                              {{"content_id", updateTargets[call % kUpdateTargets].contentId}});
        } else {
            answer = mcp->callTool("sync");
            // A restart may be under way: then the tray is rightly not there.
            const bool trayWasDown = downBefore || trayDown || restartsBefore != restarts;
            if (!answer.isError)
                syncMarks.push_back(before);
            else if (trayWasDown && answer.text.find("not running") != std::string::npos)
                continue;
        }
        if (answer.raw.is_null())
            toolFailures.push_back(kind + " #" + std::to_string(call) + " got no answer");
        else if (answer.isError || isBusyAnswer(answer.text))
            toolFailures.push_back(kind + " #" + std::to_string(call) + ": " + answer.text);
    }
    const auto activity = Clock::now() - activityBegan;
    conductor.join();
    syncer.stop();

    EXPECT_TRUE(toolFailures.empty())
        << toolFailures.size() << " tool calls failed, first: " << toolFailures.front();
    EXPECT_TRUE(outside.failures.empty()) << outside.failures.front();
    int unfollowed = 0;
    // A request is followed by a cycle that begins after it: a manual one,
    // or one already under way (periodic, another request's) that began
    // after it. A request that reached the tray just before a restart is
    // followed by the restarted tray's first cycle, which no status handler
    // counts yet.
    for (const BlackBox::LogMark mark : syncMarks)
        unfollowed +=
            box.waitForAnyLog({"syncCycle: cycle ", "performInitialSync: calling syncOrchestrator"},
                              mark, 30s)
                ? 0
                : 1;
    EXPECT_EQ(unfollowed, 0) << "of " << syncMarks.size() << " syncs the agent asked for";
    EXPECT_EQ(mcp->finish(), 0) << mcp->standardError();

    ASSERT_TRUE(box.settle()) << box.logSince(0);
    for (const auto& [id, marker] : lastEdit)
        expected.edits.push_back({id, marker});
    for (int i = 0; i < archived; ++i) {
        const auto item = box.cloud().item(archiveTargets[i].id);
        EXPECT_TRUE(item && item->status == "archived")
            << archiveTargets[i].contentId << " was archived by the agent, not in the cloud";
    }
    EXPECT_EQ(inodeOf(database), databaseInode) << "the store's file was replaced";
    std::vector<std::string> outputs;
    for (const fs::path& output : box.outputs())
        outputs.push_back(readFile(output));
    outputs.push_back(mcp->standardError());
    for (const std::string& output : outputs) {
        for (const char* recovery : {"Failed to open local store", "Moved unusable database aside",
                                     "recovered with a fresh database", "Cannot recover local"})
            EXPECT_EQ(output.find(recovery), std::string::npos) << recovery;
    }
    for (const auto& entry : fs::directory_iterator(box.workspace()))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos)
            << entry.path();
    EXPECT_EQ(box.terminate(), 0);
    // Nobody but the agent edits these items: any conflict copy is a false
    // one, an agent's edit that did not reach the cloud on its own.
    std::vector<std::string> copies;
    for (const auto& entry : fs::recursive_directory_iterator(box.workspace())) {
        if (entry.path().filename().string().find("_conflict_") != std::string::npos)
            copies.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(copies.empty()) << copies.size() << " conflict copies, first " << copies.front()
                                << "; the log's lines on them:\n"
                                << conflictLines(box.logSince(0),
                                                 copies.empty()
                                                     ? std::string()
                                                     : copies.front().substr(
                                                           0, copies.front().find("_conflict_")));

    StateCheckInput input = box.stateInput(std::move(expected));
    input.homeBefore = homeBefore;
    for (const std::string& difference : checkState(input)) {
        // A file left behind the cloud: the log's lines on its item say why.
        const std::string prefix = "I1 file of ";
        std::string itemLines;
        if (difference.starts_with(prefix)) {
            const std::string contentId = difference.substr(
                prefix.size(), difference.find(' ', prefix.size()) - prefix.size());
            itemLines = "\nthe log's lines on it:\n" + conflictLines(box.logSince(0), contentId);
        }
        ADD_FAILURE() << difference << itemLines;
    }

    const auto seconds = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
    };
    std::cout << "two processes stage: " << calls << " tool calls in " << seconds(activity)
              << " s (" << input.expected.creations.size() << " creations, "
              << input.expected.edits.size() << " items edited, " << archived << " archived, "
              << syncMarks.size() << " syncs), " << syncer.requests() << " cycles asked, "
              << restarts << " restarts; wall time " << seconds(Clock::now() - began) << " s"
              << std::endl;
}

}  // namespace
}  // namespace tessaline::testsupport
