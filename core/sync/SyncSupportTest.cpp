/*
 * Tests the sync engine's helpers in two ways. The SyncSupport tests call the free functions
 * directly, while the FrameTest ones drive a whole engine through suppress and its releases. There
 * the watcher records "+path" for a suppression and "-path" for a release, and delayed releases
 * run when the test advances or stops the manual scheduler. The order of those calls and the
 * milliseconds between them are therefore what each of the timing tests is about.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/sync/SyncErrors.h"
#include "platform/fs/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpStatusError.h"
#include "testing/support/SyncHarness.h"
#include "testing/time/ManualClock.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using platform::YamlValue;
using ::testing::ElementsAre;

TEST(SyncSupport, FrontMatterDates) {
    EXPECT_EQ(parseFrontMatterDate(nullptr), std::nullopt);
    const YamlValue plain = YamlValue::text("2025-03-01T10:30:00Z");
    const YamlValue fraction = YamlValue::text("2025-03-01T10:30:00.123Z");
    const YamlValue offset = YamlValue::text("2025-03-01T12:30:00+02:00");
    EXPECT_EQ(parseFrontMatterDate(&plain), instant("2025-03-01T10:30:00Z"));
    EXPECT_EQ(parseFrontMatterDate(&fraction), instant("2025-03-01T10:30:00.123Z"));
    // 12:30 at two hours ahead of UTC is 10:30 UTC, so the zone is applied and not just accepted.
    EXPECT_EQ(parseFrontMatterDate(&offset), instant("2025-03-01T10:30:00Z"));
    // Each value fails for one reason: no time of day, no zone, a number instead of text, and an
    // instant the reader has already typed.
    for (const YamlValue& refused :
         {YamlValue::text("2025-03-01"), YamlValue::text("2025-03-01T10:30:00"),
          YamlValue::integer(20250301), YamlValue::timestamp(instant("2025-03-01T10:30:00Z"))}) {
        EXPECT_EQ(parseFrontMatterDate(&refused), std::nullopt);
    }
}

TEST(SyncSupport, UntypedValuesBecomeJSONValuesOrNothing) {
    const YamlValue list =
        YamlValue::sequence({YamlValue::integer(1), YamlValue::text("a"), YamlValue::boolean(true),
                             YamlValue::floating(1.5), YamlValue::null()});
    EXPECT_EQ(anyCodableValue(list),
              AnyCodableValue(AnyCodableValue::Array{AnyCodableValue(std::int64_t{1}),
                                                     AnyCodableValue("a"), AnyCodableValue(true),
                                                     AnyCodableValue(1.5), AnyCodableValue()}));
    // The variable hides the helper function of the same name from its own initializer on, hence
    // the qualified call.
    const YamlValue instant = YamlValue::timestamp(testsupport::instant("2025-03-01T10:30:00Z"));
    // The 1 would convert by itself; the instant behind it makes the whole sequence absent.
    EXPECT_EQ(anyCodableValue(YamlValue::sequence({YamlValue::integer(1), instant})), std::nullopt);
    EXPECT_EQ(anyCodableValue(YamlValue::mapping({{YamlValue::integer(1), YamlValue::text("x")}})),
              std::nullopt);

    // "when" fails directly and "tags" through its second element, which leaves "points" alone.
    // The "a" in "tags" is not rescued, because an entry is kept or dropped as a whole.
    const YamlValue metadata = YamlValue::mapping(
        {{YamlValue::text("points"), YamlValue::integer(3)},
         {YamlValue::text("when"), instant},
         {YamlValue::text("tags"), YamlValue::sequence({YamlValue::text("a"), instant})}});
    EXPECT_EQ(anyCodableMetadata(&metadata),
              (Metadata{{"points", AnyCodableValue(std::int64_t{3})}}));
    const YamlValue onlyInstant = YamlValue::mapping({{YamlValue::text("when"), instant}});
    const YamlValue empty = YamlValue::mapping({});
    const YamlValue text = YamlValue::text("points: 3");
    EXPECT_EQ(anyCodableMetadata(&onlyInstant), std::nullopt);
    EXPECT_EQ(anyCodableMetadata(&empty), std::nullopt);
    EXPECT_EQ(anyCodableMetadata(&text), std::nullopt);
    EXPECT_EQ(anyCodableMetadata(nullptr), std::nullopt);
}

TEST(SyncSupport, RefusalsAreToldFromTransientFailures) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        FailureKind kind;
    };
    auto status = [](std::optional<int> code) {
        return std::make_exception_ptr(platform::HttpStatusError(code, "status"));
    };
    // Among the 4xx codes listed, 401, 408, 426 and 429 are transient and the others refusals.
    // Errors that carry no answer from the server, such as a timeout, a full disk or a null
    // pointer, count as transient too, while the engine's own conflict and partial upload errors
    // are refusals.
    const std::vector<Case> cases = {
        {"422 item errors", status(422), FailureKind::refusal},
        {"400", status(400), FailureKind::refusal},
        {"403", status(403), FailureKind::refusal},
        {"404", status(404), FailureKind::refusal},
        {"409", status(409), FailureKind::refusal},
        {"401", status(401), FailureKind::transient},
        {"408", status(408), FailureKind::transient},
        {"426", status(426), FailureKind::transient},
        {"429", status(429), FailureKind::transient},
        {"500", status(500), FailureKind::transient},
        {"503", status(503), FailureKind::transient},
        {"no status", status(std::nullopt), FailureKind::transient},
        {"transport",
         std::make_exception_ptr(platform::HttpTransportError(
             platform::HttpTransportError::Kind::timedOut, 28, "timed out")),
         FailureKind::transient},
        {"version conflict", std::make_exception_ptr(SyncConflictError(4, "changed")),
         FailureKind::refusal},
        {"item errors",
         std::make_exception_ptr(SyncPartialUploadError({"A-1"}, "1 item(s) failed to upsert")),
         FailureKind::refusal},
        {"file error", std::make_exception_ptr(std::runtime_error("disk full")),
         FailureKind::transient},
        {"none", nullptr, FailureKind::transient},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyFailure(c.error), c.kind) << c.name;
    }
}

TEST(SyncSupport, TheLogFileGetsStampedTaggedLines) {
    ::tessaline::testsupport::TempDir home;
    // The 750 milliseconds show that the stamp cuts the fraction off: rounding would give second
    // 03, and the expected line has 02.
    auto clock = std::make_shared<platform::ManualClock>(instant("2025-01-31T09:15:02.750Z"));
    fs::create_directories(home.path() / "Tessaline");
    makeSyncLog(clock, home.path()).log("performFullSync: DONE — 3 items written, cursor=7");
    EXPECT_EQ(
        ::tessaline::testsupport::readFile(home.path() / "Tessaline/.tvx.log"),
        "2025-01-31T09:15:02Z [SyncEngine] performFullSync: DONE — 3 items written, cursor=7\n");
}

// Inherits the harness beside the gtest fixture, so its scheduler, watcher, store and folders are
// plain members in the tests.
class FrameTest : public ::testing::Test, public SyncHarness {};

// A path written twice within two seconds stays suppressed until two seconds
// after the second write: the first write's release must not lift it early.
TEST_F(FrameTest, AnOlderReleaseNeverLiftsANewerSuppression) {
    auto engine = makeEngine();
    engine->suppress("/w/a.md");
    engine->releaseLater("/w/a.md");
    // Counted from the start, the first release is due at 2000 ms. The second suppression comes at
    // 1500 ms, while that release is still waiting.
    scheduler->advance(std::chrono::milliseconds(1500));
    engine->suppress("/w/a.md");
    scheduler->advance(std::chrono::milliseconds(1000));  // the first release was due here
    // At 2500 ms the first release is overdue, yet no "-" was recorded: the newer suppression has
    // made it void.
    EXPECT_THAT(watcher.calls(), ElementsAre("+/w/a.md", "+/w/a.md"));
    engine->releaseLater("/w/a.md");
    engine->suppress("/w/b.md");
    engine->releaseNow("/w/b.md");
    // The one waiting task is the release of a.md asked for at 2500 ms. The void one has already
    // left the queue, and releaseNow lifted b.md without going through the scheduler.
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    scheduler->advance(std::chrono::seconds(2));
    EXPECT_THAT(watcher.calls(),
                ElementsAre("+/w/a.md", "+/w/a.md", "+/w/b.md", "-/w/b.md", "-/w/a.md"));
    // When the scheduler stops, waiting releases run at once.
    engine->suppress("/w/c.md");
    engine->releaseLater("/w/c.md");
    // No time passes between the request and the stop, so the "-" can come only from the stop
    // itself.
    scheduler->stop();
    EXPECT_EQ(watcher.calls().back(), "-/w/c.md");
}

// The watcher drops a member's save of a path while the engine holds it:
// the release finds the save and marks the file as the watcher would have.
TEST_F(FrameTest, ASaveWhileThePathWasHeldIsMarkedAtTheRelease) {
    enum class Then { nothing, editInPlace, replace, remove, writeAgain };
    // The expected mark is the change type of the file's dirty entry; no value means that there
    // must be no entry.
    struct Case {
        const char* name;
        bool writtenByEngine;  // false: the engine removed the file
        Then then;
        std::optional<std::string> marked;
    };
    // A removal leaves no mark at the release, unlike a save. The last case has no file when the
    // hold begins, so the one found at the release is "created" and not "modified".
    const Case cases[] = {
        {"untouched", true, Then::nothing, std::nullopt},
        {"saved in place", true, Then::editInPlace, "modified"},
        {"saved by rename", true, Then::replace, "modified"},
        {"removed", true, Then::remove, std::nullopt},
        {"the engine wrote it again", true, Then::writeAgain, std::nullopt},
        {"made again after the engine removed it", false, Then::replace, "created"},
    };
    auto engine = makeEngine();
    fs::create_directories(root);
    int n = 0;
    for (const Case& c : cases) {
        // A name of its own for each case, since the engine, store and watcher are shared and keep
        // what earlier cases left.
        const fs::path file = root / ("file-" + std::to_string(++n) + ".md");
        const std::string path = file.string();
        engine->suppress(path);
        if (c.writtenByEngine)
            platform::writeFileAtomically(file, "from the cloud\n");
        engine->releaseLater(path);
        // A quarter of the two-second hold: what follows happens while the path is still
        // suppressed.
        scheduler->advance(std::chrono::milliseconds(500));
        switch (c.then) {
            case Then::nothing:
                break;
            // Appending changes the content but keeps the same file, whereas the rename in the
            // next case puts another file under the name. Both ways of saving must be noticed.
            case Then::editInPlace: {
                std::ofstream out(file, std::ios::app);
                out << "the member's line\n";
                break;
            }
            case Then::replace:
                ::tessaline::testsupport::writeFile(root / "saved.tmp", "the member's text\n");
                fs::rename(root / "saved.tmp", file);
                break;
            case Then::remove:
                fs::remove(file);
                break;
            // The same order as the first write: suppress, write, then ask for the release. This
            // replaces the pending release, so the newer cloud text must not be taken for a
            // member's save.
            case Then::writeAgain:
                engine->suppress(path);
                platform::writeFileAtomically(file, "from the cloud, newer\n");
                engine->releaseLater(path);
                break;
        }
        // Goes from 500 ms to 2500 ms, past the first release (due at 2000 ms) and also the one
        // asked for again at 500 ms (due at 2500 ms).
        scheduler->advance(std::chrono::seconds(2));
        std::optional<std::string> marked;
        for (const auto& entry : store->fetchDirtyFiles()) {
            if (entry.path == path)
                marked = entry.changeType;
        }
        EXPECT_EQ(marked, c.marked) << c.name;
        // The path is let go in every case, whether or not a save was found.
        EXPECT_EQ(watcher.calls().back(), "-" + path) << c.name;
    }
}

// Setting the root on the engine must reach the workspace and the attachment manager alike, and
// must not create the folder.
TEST_F(FrameTest, TheWorkspaceRootMovesForBothManagers) {
    auto engine = makeEngine();
    engine->setWorkspaceRoot(dir.path() / "other");
    EXPECT_EQ(workspace->workspaceRoot(), dir.path() / "other");
    EXPECT_EQ(engine->deps().attachmentManager->workspaceRoot(), dir.path() / "other");
    EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

}  // namespace
}  // namespace tessaline::core::synctest
