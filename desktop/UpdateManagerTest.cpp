/*
 * Drives UpdateManager against a scripted cloud, with a clock, scheduler, worker pool and main
 * queue that move only when a test moves them. A typical test publishes a feed, starts the manager
 * or advances the scheduler, and calls settle, which runs the check and then delivers its result;
 * it then compares the published state, the printed lines and the prompt's outcomes. The fixture
 * shares ownership of these parts with the manager, so they can still be inspected after it is
 * destroyed. One test uses real threads to catch a fetch in progress, and the last two need no
 * fixture because they cover version comparison and ConcreteAppcastUpdater.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "desktop/AppcastReader.h"
#include "desktop/ConcreteAppcastUpdater.h"
#include "desktop/UpdateManager.h"
#include "testing/FakeCloud.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualMainQueue.h"
#include "testing/time/ManualScheduler.h"
#include "testing/time/ManualWorkerPool.h"

namespace tessaline::desktop {
namespace {

using std::chrono::seconds;
using testsupport::CannedReply;
using testsupport::FakeCloud;

// Builds an RSS document with one item for each version and link pair, in the order given. The
// text goes in unescaped, so a test can pass a character reference in a link, and the preamble
// lands before the root element, where a DOCTYPE has to stand.
std::string feed(const std::vector<std::pair<std::string, std::string>>& items,
                 const std::string& preamble = {}) {
    std::string xml = preamble + "<rss version=\"2.0\"><channel><title>Tessaline</title>";
    for (const auto& [version, link] : items)
        xml += "<item><title>Tessaline " + version + "</title><version>" + version +
               "</version><link>" + link + "</link></item>";
    return xml + "</channel></rss>";
}

// Flattens each call into one line of text. An update without a release page keeps the separating
// space, so it reads "found 2.0 " with a blank at the end.
class RecordingPrompt final : public UpdatePrompt {
  public:
    void updateFound(const std::string& version, const std::string& releasePage) override {
        outcomes.push_back("found " + version + " " + releasePage);
    }
    void upToDate() override { outcomes.push_back("up to date"); }
    void checkFailed(const std::string& description) override {
        outcomes.push_back("failed " + description);
    }
    // Grows over the whole test and is not cleared by settle, so tests compare the full list or
    // look at back().
    std::vector<std::string> outcomes;
};

struct UpdateManagerTest : ::testing::Test {
    FakeCloud cloud;
    // One clock serves the scheduler, the main queue and the logger, so they agree on the time.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(platform::Instant{});
    std::shared_ptr<platform::ManualScheduler> scheduler =
        std::make_shared<platform::ManualScheduler>(clock);
    std::shared_ptr<platform::ManualMainQueue> mainQueue =
        std::make_shared<platform::ManualMainQueue>(clock);
    std::shared_ptr<platform::CaptureLogSink> printed =
        std::make_shared<platform::CaptureLogSink>();
    std::shared_ptr<RecordingPrompt> prompt = std::make_shared<RecordingPrompt>();
    std::shared_ptr<platform::ManualWorkerPool> workers =
        std::make_shared<platform::ManualWorkerPool>();

    // The program's version is fixed at 1.2.0, the mark that the feeds below are measured against.
    // The check interval is left at its default of 14400 seconds, which is why the tests advance
    // by that amount.
    std::unique_ptr<UpdateManager> make(std::string url) {
        return std::make_unique<UpdateManager>(
            std::move(url),
            UpdateManagerOptions{.mainQueue = mainQueue,
                                 .programVersion = "1.2.0",
                                 .log = platform::Logger(clock).to(printed, {.prefix = "[TVX] "}),
                                 .prompt = prompt,
                                 .scheduler = scheduler,
                                 .workers = workers});
    }
    std::unique_ptr<UpdateManager> make() { return make(cloud.updateFeedURL()); }

    // Runs the checks that are due on this thread, then their results on
    // this, the main, thread: `count` feed requests in all by then.
    void settle(std::size_t count) {
        // The workers go first because it is their checks that post to the main queue. The count
        // is cumulative since the last clearRequests, not the number made by this call. A wrong
        // count leaves only this function, so the results stay undelivered while the calling test
        // goes on.
        workers->runUntilIdle();
        ASSERT_EQ(cloud.requests().size(), count);
        mainQueue->runUntilIdle();
    }

    void TearDown() override {
        // Nothing but the feed is ever fetched.
        for (const auto& request : cloud.requests()) {
            EXPECT_EQ(request.method, "GET");
            EXPECT_EQ(FakeCloud::endpointKey(request.endpoint), "update-feed");
        }
    }
};

// Each row publishes a feed or scripts a reply, runs the one check that start makes, and compares
// everything the manager shows afterwards. A row with neither feed nor reply stands for a 404.
TEST_F(UpdateManagerTest, EachFeedGivesItsOutcome) {
    struct Row {
        const char* name;
        std::optional<std::string> feed;
        std::optional<CannedReply> reply;
        std::optional<std::string> found;  // the version, when one is
        // The exact outcome line, or empty where only the fixed start of an error line is compared
        // and the rest of the wording is left open.
        std::string line;
    };
    // The item would count as an update and the padding after it is only white space, so the size
    // limit alone can turn this feed down: 2 << 20 is 2097152 bytes, twice the 1 MiB allowed.
    const std::string big = feed({{"9.0", "https://example.com/9"}}) + std::string(2 << 20, ' ');
    // The first row puts the highest version in the middle, so taking the first or last item would
    // fail. In the second, comparing as text would rank 1.9.9 above 1.10.0. The equal row shows
    // that 1.2 and 1.2.0 are the same version and no update to 1.2.0.
    const std::vector<Row> rows = {
        {"newer",
         feed({{"1.1.9", "a"}, {"1.4.2", "https://x/1.4.2"}, {"1.3", "b"}}),
         {},
         "1.4.2",
         "[TVX] UpdateManager: update found \u2014 v1.4.2"},
        {"numbers, not text",
         feed({{"1.10.0", "c"}, {"1.9.9", "d"}}),
         {},
         "1.10.0",
         "[TVX] UpdateManager: update found \u2014 v1.10.0"},
        {"equal",
         feed({{"1.2", "a"}, {"1.2.0", "b"}}),
         {},
         {},
         "[TVX] UpdateManager: no update available"},
        {"older",
         feed({{"1.1.0", "a"}, {"0.9", "b"}}),
         {},
         {},
         "[TVX] UpdateManager: no update available"},
        {"entities are never expanded",
         feed({{"1.3", "e"}},
              "<!DOCTYPE rss [<!ENTITY x SYSTEM \"" + cloud.baseURL() + "/elsewhere\">]>"),
         {},
         "1.3",
         "[TVX] UpdateManager: update found \u2014 v1.3"},
        {"server error",
         {},
         CannedReply::text(500, "oops"),
         {},
         "[TVX] UpdateManager: update check error \u2014 update feed answered HTTP 500"},
        {"no feed published",
         {},
         {},
         {},
         "[TVX] UpdateManager: update check error \u2014 update feed answered HTTP 404"},
        {"dropped connection", {}, CannedReply::dropped(), {}, ""},
        {"broken XML", "<rss><channel><item><version>1.3</version>", {}, {}, ""},
        {"no usable item",
         feed({{"soon", "a"}, {"", "b"}}),
         {},
         {},
         "[TVX] UpdateManager: update check error \u2014 update feed holds no item with a version"},
        {"over 1 MiB",
         big,
         {},
         {},
         "[TVX] UpdateManager: update check error \u2014 update feed is larger than 1 MiB"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so requests and lines left by the row before would upset
        // settle(1) and the count of two lines below.
        cloud.clearRequests();
        printed->clear();
        cloud.setUpdateFeed(row.feed.value_or(""));
        if (!row.feed && !row.reply)
            cloud.script("update-feed", CannedReply::text(404, "Not Found"));
        if (row.reply)
            cloud.script("update-feed", *row.reply);
        // A new manager for each row starts with nothing published, so an error row can expect no
        // version; with a shared one, an abort would keep the version of an earlier row.
        auto manager = make();
        manager->start();
        settle(1);
        EXPECT_EQ(manager->updateAvailable(), row.found.has_value());
        EXPECT_EQ(manager->latestVersion(), row.found);
        EXPECT_EQ(manager->statusMessage(),
                  row.found ? std::optional("Update available: v" + *row.found) : std::nullopt);
        auto lines = printed->lines();
        // One line from start and one from the outcome; a third would mean an extra check or an
        // unexpected message.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[TVX] UpdateManager: appcast updater started (appcast=" +
                                cloud.updateFeedURL() + ")");
        if (!row.line.empty())
            EXPECT_EQ(lines[1], row.line);
        else
            EXPECT_TRUE(lines[1].starts_with("[TVX] UpdateManager: update check error \u2014 "))
                << lines[1];
        EXPECT_TRUE(prompt->outcomes.empty()) << "background checks do not prompt";
    }
}

// Follows one manager through three checks: 1.4.2 is found and the listener runs once, a 500
// leaves everything as it was with the count still at 1, and a feed holding only 1.2.0 clears the
// version and message and brings the count to 2.
TEST_F(UpdateManagerTest, ALaterAnswerOfNoUpdateClearsAndAnAbortKeeps) {
    cloud.setUpdateFeed(feed({{"1.4.2", "https://x"}}));
    auto manager = make();
    int changes = 0;
    manager->setChangeListener([&] { ++changes; });
    manager->start();
    settle(1);
    EXPECT_TRUE(manager->updateAvailable());
    EXPECT_EQ(changes, 1);

    // The scripted reply stands in for the feed for one request; the third check below reads the
    // published feed again.
    cloud.script("update-feed", CannedReply::text(500, "oops"));
    scheduler->advance(seconds(14400));
    settle(2);
    EXPECT_TRUE(manager->updateAvailable());
    EXPECT_EQ(manager->latestVersion(), "1.4.2");
    EXPECT_EQ(changes, 1);

    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    scheduler->advance(seconds(14400));
    settle(3);
    EXPECT_FALSE(manager->updateAvailable());
    EXPECT_EQ(manager->latestVersion(), std::nullopt);
    EXPECT_EQ(manager->statusMessage(), std::nullopt);
    EXPECT_EQ(changes, 2);
}

TEST_F(UpdateManagerTest, ACheckTheMemberAsksForReportsToThePrompt) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    auto manager = make();
    EXPECT_FALSE(manager->canCheckForUpdates());
    // Before start, the call only prints a line: there is no request, and the prompt hears
    // nothing.
    manager->checkForUpdates();
    EXPECT_EQ(printed->lines(),
              (std::vector<std::string>{
                  "[TVX] UpdateManager: checkForUpdates called but updater not initialized"}));
    EXPECT_TRUE(cloud.requests().empty());

    manager->start();
    // This check comes from start and nobody asked for it, so its result of no update is missing
    // from the prompt's outcomes below.
    settle(1);
    EXPECT_TRUE(manager->canCheckForUpdates());
    cloud.setUpdateFeed(feed({{"2.0", "https://example.com/releases/2.0"}}));
    manager->checkForUpdates();
    settle(2);
    cloud.script("update-feed", CannedReply::text(503, "busy"));
    manager->checkForUpdates();
    settle(3);
    // Two outcomes for the two requests made after start, in the order they were made. The printed
    // lines that follow hold all three checks, since logging does not depend on who asked.
    EXPECT_EQ(prompt->outcomes,
              (std::vector<std::string>{"found 2.0 https://example.com/releases/2.0",
                                        "failed update feed answered HTTP 503"}));
    EXPECT_EQ(
        printed->lines(),
        (std::vector<std::string>{
            "[TVX] UpdateManager: checkForUpdates called but updater not initialized",
            "[TVX] UpdateManager: appcast updater started (appcast=" + cloud.updateFeedURL() + ")",
            "[TVX] UpdateManager: no update available",
            "[TVX] UpdateManager: manual update check...",
            "[TVX] UpdateManager: update found \u2014 v2.0",
            "[TVX] UpdateManager: manual update check...",
            "[TVX] UpdateManager: update check error \u2014 update feed answered HTTP 503",
        }));
}

// Publishes version 2.0 with a different link each time and asks for a check. The update has to be
// announced in every case; what varies is whether the link goes with it.
TEST_F(UpdateManagerTest, OnlyAnHttpOrHttpsReleaseLinkReachesThePrompt) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    auto manager = make();
    manager->start();
    settle(1);
    struct Case {
        std::string link;  // as the feed's XML holds it
        // The link as the log prints it, or empty when nothing is refused.
        std::string ignored;
    };
    // A scheme in capitals is accepted, and an empty link is passed on as empty without a line
    // about it. Other schemes, an empty host, a space and a line break are refused. The character
    // reference in the last case becomes a real line break when the XML is read, and the printed
    // line shows it as a backslash and an n, so it cannot split the log.
    const std::vector<Case> cases = {
        {"https://example.com/releases/2.0", ""},
        {"HTTP://example.com/r", ""},
        {"", ""},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"file:///home/member/.bashrc", "file:///home/member/.bashrc"},
        {"https:///etc/passwd", "https:///etc/passwd"},
        {"smb://host/share", "smb://host/share"},
        {"https://example.com/a b", "https://example.com/a b"},
        {"https://example.com/a&#10;b", "https://example.com/a\\nb"},
    };
    // Starts at 1 for the check made by start; the increment comes before the call, so the first
    // case expects 2 requests.
    std::size_t requests = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        cloud.setUpdateFeed(feed({{"2.0", c.link}}));
        printed->clear();
        manager->checkForUpdates();
        settle(++requests);
        if (c.ignored.empty()) {
            EXPECT_EQ(prompt->outcomes.back(), "found 2.0 " + c.link);
            EXPECT_EQ(printed->lines().back(), "[TVX] UpdateManager: update found \u2014 v2.0");
        } else {
            // Still shown as an update, with nothing to open.
            EXPECT_EQ(prompt->outcomes.back(), "found 2.0 ");
            // The refusal is printed after the "update found" line, which makes it the last one.
            EXPECT_EQ(printed->lines().back(),
                      "[TVX] UpdateManager: release link ignored, not an http or https address: " +
                          c.ignored);
        }
    }
}

TEST_F(UpdateManagerTest, NoCheckCanStartWhileOneRuns) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    auto manager = make();
    manager->start();
    // start has already made the first check due, but the manual pool has not run it yet, and a
    // check that waits for a worker counts as running.
    EXPECT_FALSE(manager->canCheckForUpdates());
    settle(1);
    EXPECT_TRUE(manager->canCheckForUpdates());
}

// The two starts make one check each, and a single interval then adds one, giving 3. Had the first
// job survived the second start, the same interval would have brought the count to 4.
TEST_F(UpdateManagerTest, ASecondStartReplacesTheFirstChecker) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    auto manager = make();
    manager->start();
    settle(1);
    manager->start();
    settle(2);
    scheduler->advance(seconds(14400));
    settle(3);  // one more check: one thread, not two
}

TEST_F(UpdateManagerTest, StoppingTheSchedulerEndsTheChecksAfterAtMostOneMore) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "a check asked for as the scheduler stops" : "quiet");
        cloud.clearRequests();
        auto localScheduler = std::make_shared<platform::ManualScheduler>(clock);
        // make() reads the fixture's member, so the new scheduler has to be put there before the
        // manager is built. Each pass needs its own because it ends by stopping it.
        scheduler = localScheduler;
        auto manager = make();
        manager->start();
        settle(1);
        EXPECT_TRUE(manager->checksRunning());
        if (asked)
            manager->checkForUpdates();
        // Stopped before the workers run, so a check asked for just above is already on its way
        // and is still carried out: 2 requests in that pass, 1 in the quiet one.
        scheduler->stop();
        workers->runUntilIdle();
        EXPECT_FALSE(manager->checksRunning());
        EXPECT_FALSE(manager->canCheckForUpdates());
        EXPECT_EQ(cloud.requests().size(), asked ? 2u : 1u);
        // Ten intervals on, the pool has been given no work at all, so the job did not schedule
        // itself again.
        localScheduler->advance(seconds(10 * 14400));
        EXPECT_EQ(workers->runUntilIdle(), 0u);
    }
}

// Walks up to the edge of the interval: after 14399 seconds there is still one request, and one
// second more brings the second. The last part checks that destroying the manager also removes the
// check that was waiting on the scheduler.
TEST_F(UpdateManagerTest, ChecksComeOnceAnIntervalWithoutAThreadOfTheirOwnAndEndWithTheManager) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    auto manager = make();
    manager->start();
    settle(1);
    // Between checks nothing runs and nothing waits: the next check is work
    // on the scheduler.
    EXPECT_EQ(scheduler->sleeperCount(), 0u);
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    scheduler->advance(seconds(14400 - 1));
    settle(1);
    scheduler->advance(seconds(1));
    settle(2);
    scheduler->advance(seconds(14400));
    settle(3);
    manager.reset();
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    // With the manager gone, ten more intervals leave the count of requests at 3.
    scheduler->advance(seconds(10 * 14400));
    settle(3);
}

// The feed answers only after an hour: the worker comes free, and the pool's
// stop returns, only because the fetch under way gives up when the manager
// goes.
TEST_F(UpdateManagerTest, AFetchUnderWayEndsWhenTheManagerGoes) {
    cloud.setUpdateFeed(feed({{"1.2.0", "https://x"}}));
    cloud.script("update-feed", CannedReply::delayed(std::chrono::hours(1)));
    auto pool = platform::makeThreadWorkerPool();
    // The manual pool is given up because nothing would run its work here; the check needs a real
    // thread that can block while this one destroys the manager.
    workers.reset();
    auto manager = std::make_unique<UpdateManager>(cloud.updateFeedURL(),
                                                   UpdateManagerOptions{.mainQueue = mainQueue,
                                                                        .programVersion = "1.2.0",
                                                                        .scheduler = scheduler,
                                                                        .workers = pool});
    manager->start();
    // Waits until the request has reached the cloud. Without this the manager could go before the
    // fetch began, and the test would pass without interrupting anything.
    while (cloud.requests().empty())
        std::this_thread::yield();
    manager.reset();
    // Stopping the pool before looking at the queue makes the count final, as no worker can post
    // after that.
    pool->stop();
    EXPECT_EQ(mainQueue->runUntilIdle(), 0u) << "a stopped check reports nothing";
}

// The checks run on the program's executor; a manager given none of its
// parts makes no threads of its own but refuses to be made.
TEST_F(UpdateManagerTest, IsNotMadeWithoutTheProgramsSchedulerAndWorkers) {
    // Each pass supplies exactly one of the two parts along with the main queue, so the exception
    // can only be about the part left out.
    for (bool withScheduler : {false, true}) {
        UpdateManagerOptions options{.mainQueue = mainQueue, .programVersion = "1.2.0"};
        if (withScheduler)
            options.scheduler = scheduler;
        else
            options.workers = workers;
        EXPECT_THROW(UpdateManager(cloud.updateFeedURL(), options), std::invalid_argument)
            << (withScheduler ? "without workers" : "without a scheduler");
    }
}

// The plain SUPABASE_URL variable is set to the fake cloud to show that it has no influence. The
// variables belong to the whole process, so they are unset again before the tests that follow.
TEST_F(UpdateManagerTest, TheFeedAddressComesFromTheBuildOrTheTestOverrideOnly) {
    const std::string builtIn = TESSALINE_SUPABASE_URL;
    const std::string expected = builtIn.empty()
                                     ? ""
                                     : builtIn + (builtIn.ends_with('/') ? "" : "/") +
                                           "storage/v1/object/public/releases/appcast.xml";
    ::setenv("SUPABASE_URL", cloud.baseURL().c_str(), 1);
    ::unsetenv("TESSALINE_UPDATE_FEED_URL");
    EXPECT_EQ(UpdateManager::defaultFeedURL(), expected);
    // One value for each way an override fails: empty, no scheme, two schemes other than http and
    // https, and a scheme with nothing after it. Each must give the same address as no override.
    for (const char* ignored :
         {"", "relative/appcast.xml", "file:///etc/passwd", "ftp://x/a", "http://"}) {
        ::setenv("TESSALINE_UPDATE_FEED_URL", ignored, 1);
        EXPECT_EQ(UpdateManager::defaultFeedURL(), expected) << ignored;
    }
    ::setenv("TESSALINE_UPDATE_FEED_URL", cloud.updateFeedURL().c_str(), 1);
    EXPECT_EQ(UpdateManager::defaultFeedURL(), cloud.updateFeedURL());
    ::unsetenv("TESSALINE_UPDATE_FEED_URL");
    ::unsetenv("SUPABASE_URL");

    // What follows covers a manager without a feed. start prints the failure, and the later
    // request reaches the prompt and prints only that it was made, so the reason appears once in
    // the log and once in the outcomes.
    if (!expected.empty())
        return;
    auto manager = make("");
    manager->start();
    manager->checkForUpdates();
    EXPECT_FALSE(manager->canCheckForUpdates());
    EXPECT_EQ(printed->lines(),
              (std::vector<std::string>{
                  "[TVX] UpdateManager: failed to start appcast: no update feed configured",
                  "[TVX] UpdateManager: manual update check..."}));
    EXPECT_EQ(prompt->outcomes, (std::vector<std::string>{"failed no update feed configured"}));
    EXPECT_TRUE(cloud.requests().empty());
}

// The expected value is the sign of the comparison, or nullopt when the text is no version. Parts
// compare as numbers, so 1.4.2 is below 1.4.10, and a part left out counts as zero, so 1.4 equals
// 1.4.0. An empty part, a leading letter, a suffix, a trailing dot, an empty text and a minus sign
// are refused, not read as far as possible.
TEST(AppcastVersionTest, DottedNumbersCompareNumerically) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> expected;
    };
    for (const auto& c : std::vector<Case>{{"1.4.2", "1.4.10", -1},
                                           {"1.4", "1.4.0", 0},
                                           {"2", "1.99.99", 1},
                                           {"1.2.0", "1.2.0", 0},
                                           {"1..2", "1.2", std::nullopt},
                                           {"v1.2", "1.2", std::nullopt},
                                           {"1.2-beta", "1.2", std::nullopt},
                                           {"1.2.", "1.2", std::nullopt},
                                           {"", "1", std::nullopt},
                                           {"-1", "1", std::nullopt}}) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

// Pins down an updater whose controller records requests without acting on them. The controller is
// held by reference, so the checks after the calls below see what those calls changed.
TEST(ConcreteAppcastUpdaterTest, ItsControllerIsNeverStartedSoItChecksNothing) {
    ConcreteAppcastUpdater updater;
    const AppcastUpdaterController& controller = updater.updaterController();
    EXPECT_FALSE(controller.updaterStarted);
    EXPECT_FALSE(controller.hasUpdaterDelegate);
    EXPECT_FALSE(controller.hasUserInterfaceDelegate);
    EXPECT_EQ(controller.updateCheckInterval, 43200.0);
    EXPECT_EQ(controller.automaticallyDownloadsUpdates, false);
    // An empty optional differs from false here: it shows that the setting was not assigned,
    // unlike the one for downloads.
    EXPECT_EQ(controller.automaticallyChecksForUpdates, std::nullopt) << "left untouched";
    EXPECT_FALSE(updater.canCheckForUpdates());

    // Asked twice to show that requests are counted one by one, and that neither starts the
    // controller, makes checking possible or publishes a result.
    updater.checkForUpdates();
    updater.checkForUpdates();
    EXPECT_EQ(controller.checksRequested, 2);
    EXPECT_FALSE(controller.updaterStarted);
    EXPECT_FALSE(updater.canCheckForUpdates());
    EXPECT_FALSE(updater.updateAvailable());
    EXPECT_EQ(updater.statusMessage(), std::nullopt);
}

}  // namespace
}  // namespace tessaline::desktop
