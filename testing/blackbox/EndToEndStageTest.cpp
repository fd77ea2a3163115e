// Stage 1, end to end: the built program signs in, mirrors a seeded
// organisation, and carries edits on both sides, an agent's edits, a
// conflict and a revoked space with a pending edit, until it and the cloud
// agree with nothing lost, doubled, leaked or written outside its folder.
#include <gtest/gtest.h>

#include <iostream>

#include "testing/blackbox/BlackBox.h"
#include "testing/blackbox/Workload.h"

namespace tessaline::testsupport {
namespace {

using namespace std::chrono_literals;

void runOnce(std::uint64_t seed) {
    StageClock clock("end-to-end stage", seed);
    BlackBox box;
    const auto [seeded, homeBefore] = prepareStage(box, seed);
    Workload work(box, seed);

    box.start();
    ASSERT_TRUE(box.signIn()) << box.logSince(0);
    // The sign-in went through the browser and the loopback callback.
    EXPECT_TRUE(box.waitForOutput("Login complete! Authenticated."));
    ASSERT_EQ(box.dirtyPaths().size(), 0u);

    // The member's edits, and an agent's meanwhile.
    auto watch = box.watchDirty();
    auto mcp = box.startMCP();
    for (const platform::Uuid& id : work.pick(10))
        work.editLocally(id);
    for (int i = 0; i < 5; ++i)
        work.createLocally(seeded.spaces[static_cast<std::size_t>(i) % seeded.spaces.size()]);
    for (const platform::Uuid& id : work.pick(5))
        work.moveLocally(id);
    for (const platform::Uuid& id : work.pick(5))
        work.deleteLocally(id);
    EXPECT_TRUE(box.requestSync());
    for (const platform::Uuid& id : work.pick(3))
        EXPECT_TRUE(work.editThroughMCP(*mcp, id));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(work.createThroughMCP(*mcp, seeded.spaces[1]));
    EXPECT_TRUE(watch->waitUntilMarked(work.takeWritten())) << "the watcher missed a change";
    EXPECT_TRUE(box.sync());

    // The cloud's edits, moves and archives.
    for (const platform::Uuid& id : work.pick(10))
        work.editRemotely(id);
    for (const platform::Uuid& id : work.pick(5))
        work.moveRemotely(id);
    for (const platform::Uuid& id : work.pick(5))
        work.archiveRemotely(id);
    EXPECT_TRUE(box.sync());

    // One item edited on both sides before a cycle: the cloud's wins, the
    // member's is kept aside.
    const platform::Uuid both = work.pick(1).at(0);
    watch = box.watchDirty();
    ASSERT_TRUE(work.editLocally(both));
    EXPECT_TRUE(watch->waitUntilMarked(work.takeWritten()));
    work.editRemotely(both);
    EXPECT_TRUE(box.sync());

    // A space revoked while it holds an edit not yet sent.
    const core::Space revoked = seeded.spaces[2];
    platform::Uuid pending;
    for (const platform::Uuid& id : work.untouchedItems()) {
        if (box.cloud().item(id)->spaceId == revoked.spaceId) {
            pending = id;
            break;
        }
    }
    watch = box.watchDirty();
    ASSERT_TRUE(work.editLocally(pending));
    EXPECT_TRUE(watch->waitUntilMarked(work.takeWritten()));
    box.cloud().removeSpace(revoked.spaceId);
    EXPECT_TRUE(box.sync());

    watch.reset();
    EXPECT_EQ(mcp->finish(), 0);

    // I7: SIGTERM in the middle of a slow cycle ends the program within
    // 10 s, and the next start restores the session and carries on.
    for (const platform::Uuid& id : work.pick(3))
        work.editLocally(id);
    box.cloud().setLatency(FakeCloud::Latency{.least = 200ms, .most = 200ms, .seed = seed});
    const BlackBox::LogMark slow = box.mark();
    EXPECT_TRUE(box.requestSync());
    EXPECT_TRUE(box.waitForLog("syncNow: starting manual sync", slow));
    EXPECT_EQ(box.terminate(10s), 0) << "SIGTERM during a cycle";
    box.cloud().setLatency(std::nullopt);
    const BlackBox::LogMark restarted = box.mark();
    box.start();
    EXPECT_TRUE(box.waitForLog("performInitialSync: sync complete", restarted, 60s));
    EXPECT_TRUE(box.settle()) << "the program and the cloud did not come to rest";
    // I7: SIGTERM ends the program promptly and cleanly.
    EXPECT_EQ(box.terminate(10s), 0);

    StateCheckInput input = box.stateInput(work.expected);
    input.homeBefore = homeBefore;
    box.expectState(input, seed);
}

TEST(EndToEndStage, MirrorsEditsOnBothSidesAndLosesNothing) {
    runStage(runOnce);
}

}  // namespace
}  // namespace tessaline::testsupport
