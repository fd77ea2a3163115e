// Stage 2, crash safety: the built program is killed (SIGKILL) at points of
// its sync cycles, at random while the cloud is slow and just after chosen
// log lines, and once during its first migration; changes are made on both
// sides between the kills, while it runs and while it is down. After each
// kill its store and files must be sound, each restart must open the store
// without recovery and find what was edited meanwhile, and at the end the
// program and the cloud agree with nothing lost or doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <thread>

#include "testing/blackbox/BlackBox.h"
#include "testing/blackbox/Workload.h"

namespace tessaline::testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The lines after which a kill lands: a creation sent but its file not yet
// rewritten, a creation batch answered, a deletion archived, a status move
// about to be sent, a download applied.
const std::vector<std::string> kKillLines = {
    "uploadChanges: created ",
    "uploadChanges: batch ",
    "uploadChanges: archived deleted item",
    "uploadChanges: queued new file for creation",
    "performIncrementalSync: processed",
};

// What a start that had to recover its store prints.
const std::vector<std::string> kRecovery = {"Moved unusable database aside",
                                            "Local store recovered with a fresh database",
                                            "Failed to open local store"};

void expectSoundAfterKill(BlackBox& box, const std::string& when) {
    StateCheckInput input = box.stateInput({});
    for (const std::string& difference : checkStoreAndFiles(input))
        ADD_FAILURE() << "after the kill " << when << ": " << difference;
}

// Starts the program again and waits for its first cycle; the store must
// open as it was left.
void restart(BlackBox& box, const std::string& when) {
    const BlackBox::LogMark from = box.mark();
    box.start();
    const auto ended = box.waitForAnyLog(
        {"performInitialSync: sync complete", "performInitialSync: sync FAILED",
         "performInitialSync: ERROR", "attemptSessionRestore: no session to restore"},
        from, 60s);
    EXPECT_EQ(ended, 0u) << "the restart after the kill " << when << " did not sync";
    const std::string log = box.logSince(from);
    // An edit and a creation were made while it was down.
    EXPECT_NE(log.find(" files edited while the program was not running marked for upload"),
              std::string::npos)
        << "the restart after the kill " << when << " did not look for offline edits";
    for (const std::string& line : kRecovery)
        EXPECT_EQ(log.find(line), std::string::npos) << "recovery after the kill " << when;
}

void runOnce(std::uint64_t seed, int kills) {
    StageClock clock("crash stage", seed);
    BlackBox box;
    const TreeSnapshot homeBefore = prepareStage(box, seed).homeBefore;
    Workload work(box, seed);
    std::mt19937_64& random = work.random();

    // The first kill: during the first start's migration of a new store.
    box.launch();
    const fs::path store = box.workspace() / ".state.db";
    for (int i = 0; i < 20000 && !fs::exists(store) && box.running(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    box.kill();
    expectSoundAfterKill(box, "during the first migration");
    const BlackBox::LogMark first = box.mark();
    box.start();
    for (const std::string& line : kRecovery)
        EXPECT_EQ(box.logSince(first).find(line), std::string::npos) << "after the first migration";
    ASSERT_TRUE(box.signIn()) << box.logSince(0);

    for (int kill = 1; kill < kills; ++kill) {
        const bool atLine = kill % 2 == 0;
        const std::string line = kKillLines[static_cast<std::size_t>(kill / 2) % kKillLines.size()];
        const std::string when =
            "#" + std::to_string(kill) + (atLine ? " after \"" + line + "\"" : " at random");

        // Changes while it runs, one of each kind so that every chosen line
        // comes, each seen by its watcher before the kill.
        auto watch = box.watchDirty();
        const auto spaces = box.cloud().spaces();
        work.createLocally(spaces[random() % spaces.size()]);
        const auto ids = work.pick(3);
        if (ids.size() == 3) {
            work.editLocally(ids[0]);
            work.moveLocally(ids[1]);
            work.deleteLocally(ids[2]);
        }
        work.randomBatch(1, 2);
        watch->waitUntilMarked(work.takeWritten());
        watch.reset();

        const BlackBox::LogMark cycle = box.mark();
        if (!atLine) {
            box.cloud().setLatency(
                FakeCloud::Latency{.least = 20ms, .most = 200ms, .seed = random()});
        }
        EXPECT_TRUE(box.requestSync());
        if (atLine) {
            if (!box.waitForLog(line, cycle, 15s))
                std::cout << "kill " << when << ": the line did not come; killed at the bound"
                          << std::endl;
        } else {
            box.waitForAnyLog({"syncNow: starting manual sync", "syncNow: sync already"}, cycle,
                              30s);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        }
        box.kill();
        box.cloud().setLatency(std::nullopt);
        expectSoundAfterKill(box, when);

        // Changes while it is down: edits and creations the start must find,
        // and the cloud's own.
        for (const platform::Uuid& id : work.pick(1))
            work.editLocally(id);
        work.createLocally(spaces[random() % spaces.size()]);
        work.randomBatch(0, 2);
        work.takeWritten();

        restart(box, when);
        if (::testing::Test::HasFailure())
            break;
    }

    EXPECT_TRUE(box.settle()) << "the program and the cloud did not come to rest";
    // Creations sent again after a kill: each must have kept its key.
    std::map<std::string, int> keys;
    for (const RecordedRequest& request : box.cloud().requests("upsert-content")) {
        const platform::Json body = platform::Json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("items"))
            continue;
        for (const platform::Json& item : body["items"]) {
            if (item.is_object() && item.contains("idempotency_key"))
                ++keys[item["idempotency_key"].get<std::string>()];
        }
    }
    const auto resent =
        std::count_if(keys.begin(), keys.end(), [](const auto& entry) { return entry.second > 1; });
    std::cout << "crash stage: " << kills << " kills, " << keys.size() << " creations sent, "
              << resent << " of them again after a kill with the same key" << std::endl;
    EXPECT_EQ(box.terminate(10s), 0);
    StateCheckInput input = box.stateInput(work.expected);
    input.homeBefore = homeBefore;
    // A kill between a temporary file and its rename leaves one the next
    // start keeps for ten minutes: an agent's write may still own it.
    input.freshTemporaryAge = std::chrono::minutes(10);
    box.expectState(input, seed);
}

TEST(CrashStage, KillsAtTwentyPointsLoseAndDoubleNothing) {
    // The soak: 200 kills, as ten runs of twenty.
    runStage([](std::uint64_t seed) { runOnce(seed, 20); });
}

}  // namespace
}  // namespace tessaline::testsupport
