/*
 * Checks the UI-thread queue, the tray's menu and its panel against an offscreen Qt application,
 * with no desktop needed. The tray tests share a fixture whose state the tray reads through a
 * hook: a test assigns that state, builds or refreshes a tray, then reads the menu's rows or the
 * panel's pixels. Triggered actions and simulated mouse releases come back through a second hook
 * into a list, so no real operation runs and their order can be compared. Time comes from a manual
 * clock, which fixes the "min. ago" texts.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "app/ui/QtMainQueue.h"
#include "app/ui/Symbols.h"
#include "app/ui/Tray.h"
#include "testing/support/Builders.h"
#include "testing/support/OffscreenApplicationTesting.h"
#include "testing/time/ManualClock.h"

namespace tessaline::app::ui {
namespace {

using namespace std::chrono_literals;
using Kind = MenuElement::Kind;

// Runs the event loop until `done` or the (generous) limit.
template <typename Done>
bool processUntil(Done done) {
    // The condition is tested before any event is handled, so one that already holds costs
    // nothing. Each further pass sleeps 1 ms, which puts the limit at 20 s or more for 20000
    // passes and keeps the wait from spinning.
    for (int i = 0; i < 20000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    // Asked once more, so that a condition met during the last pass still counts as success.
    return done();
}

TEST(QtMainQueueTest, WorkFromManyThreadsRunsOnTheUIThreadAndNothingAfterShutdown) {
    offscreenApplication();
    auto queue = std::make_shared<QtMainQueue>();
    constexpr int kThreads = 8;
    constexpr int kPosts = 50;
    std::atomic<int> ran{0};
    std::atomic<int> offThread{0};
    // Sized before the threads start and written without a lock: the posted work is expected on
    // this thread alone, and this thread also reads the lists.
    std::vector<std::vector<int>> orderPerThread(kThreads);
    std::vector<std::thread> threads;
    const auto ui = std::this_thread::get_id();
    for (int t = 0; t < kThreads; ++t) {
        // The thread's number is copied because the loop variable moves on. The same holds for `t`
        // and `i` in the posted work, which runs after the poster has left its loop; the rest are
        // references to locals of the test.
        threads.emplace_back([&, t] {
            EXPECT_FALSE(queue->isMainThread());
            for (int i = 0; i < kPosts; ++i) {
                queue->post([&, t, i] {
                    if (std::this_thread::get_id() != ui)
                        ++offThread;
                    orderPerThread[t].push_back(i);
                    ++ran;
                });
            }
            queue->postAfter(1ms, [&] {
                if (std::this_thread::get_id() != ui)
                    ++offThread;
                ++ran;
            });
        });
    }
    // This thread handles no events while it joins, so the posted work piles up until
    // processUntil() runs the event loop.
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(queue->isMainThread());
    // Each thread posts 50 pieces of work and one delayed piece, so 8 * 51 = 408 runs are awaited.
    // The checks below need them finished, hence the assertion that ends the test.
    ASSERT_TRUE(processUntil([&] { return ran == kThreads * (kPosts + 1); }));
    EXPECT_EQ(offThread, 0);
    for (const auto& order : orderPerThread) {
        // The size is checked first because a list that lost entries would still be sorted. The
        // delayed work is not in these lists, as no order is asked of it.
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kPosts));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }

    // Work posted before the shutdown but not yet run is dropped, and so is
    // everything later.
    std::atomic<bool> lateRan{false};
    queue->post([&] { lateRan = true; });
    queue->postAfter(0ms, [&] { lateRan = true; });
    queue->shutdown();
    // Joined at once, so this post has surely been made before the events below are handled.
    std::thread([&] { queue->post([&] { lateRan = true; }); }).join();
    // Work that does not run gives no signal to wait for, so the loop gets 50 passes in which a
    // late piece would show itself.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(lateRan);
}

// The last sync lies five minutes before the fixture's clock (11:55 against 12:00), which is where
// "5 min. ago" in the expected rows comes from.
MenuState signedIn() {
    MenuState state;
    state.signedIn = true;
    state.organizationName = "Acme Robotics";
    state.lastSyncTime = testsupport::instant("2026-03-10T11:55:00Z");
    return state;
}

struct TrayFixture : ::testing::Test {
    // Qt needs its application object before the first widget, so this comes ahead of any
    // makeTray().
    TrayFixture() { offscreenApplication(); }

    // The hooks hold `this`, so a tray must not outlive the fixture; the tests keep theirs in
    // locals. The state hook returns the fixture's state as it is when called, so a later
    // assignment reaches an existing tray without new wiring.
    std::unique_ptr<Tray> makeTray(bool withIcon = false) {
        return std::make_unique<Tray>(
            Tray::Hooks{.state = [this] { return state; },
                        .perform = [this](MenuAction action) { performed.push_back(action); },
                        .shown = [this] { ++shown; },
                        .clock = clock},
            withIcon);
    }

    MenuState state;
    std::vector<MenuAction> performed;
    int shown = 0;
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(testsupport::instant("2026-03-10T12:00:00Z"));
};

// Separators become "--", so a comparison covers the grouping of the rows as well as their texts.
std::vector<std::string> menuLines(QMenu& menu) {
    std::vector<std::string> lines;
    for (QAction* action : menu.actions())
        lines.push_back(action->isSeparator() ? "--" : action->text().toStdString());
    return lines;
}

TEST_F(TrayFixture, MenuFollowsEachPublishedChangeAndItsActionsReachTheirOperation) {
    auto tray = makeTray();
    EXPECT_EQ(menuLines(tray->menu()), (std::vector<std::string>{"Tessaline \u2014 Not signed in",
                                                                 "--", "Sign In", "--", "Quit"}));
    state = signedIn();
    state.authError = true;
    state.updateAvailable = true;
    state.latestVersion = "2.0.1";
    state.pendingUploads = 2;
    tray->refresh();
    EXPECT_EQ(
        menuLines(tray->menu()),
        (std::vector<std::string>{
            "Tessaline \u2014 Acme Robotics (Error)", "Authentication expired: Re-sign In",
            "Update Available v2.0.1: Install Update", "--", "\u2705 Synced \u00B7 5 min. ago",
            "2 pending uploads", "--", "Open Workspace", "Sync Now", "Open Workspace App", "--",
            "Sign Out", "Preferences...", "Check for Updates", "About Tessaline", "--", "Quit"}));
    // Of the 17 rows four are separators, and three more (the header, the sync status and the
    // pending uploads) report nothing when triggered. The other ten each give one action, in menu
    // order. Quit is only recorded, so the loop can run to the end.
    for (QAction* action : tray->menu().actions()) {
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
        action->trigger();
    }
    EXPECT_EQ(performed,
              (std::vector<MenuAction>{MenuAction::reSignIn, MenuAction::installUpdate,
                                       MenuAction::openWorkspace, MenuAction::syncNow,
                                       MenuAction::openWorkspaceApp, MenuAction::signOut,
                                       MenuAction::preferences, MenuAction::checkForUpdates,
                                       MenuAction::about, MenuAction::quit}));
}

// The changes a menu's entries go through. Qt hands each on to the D-Bus menu
// a StatusNotifier host reads: an added or removed entry as a new layout, which
// the host fetches whole, a changed one as new properties of that entry.
struct MenuChanges : QObject {
    int added = 0;
    int removed = 0;
    // The entry's text after the change, once per event: an entry changed twice is listed twice.
    std::vector<std::string> changed;

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ActionAdded)
            ++added;
        else if (event->type() == QEvent::ActionRemoved)
            ++removed;
        else if (event->type() == QEvent::ActionChanged)
            changed.push_back(static_cast<QActionEvent*>(event)->action()->text().toStdString());
        // False passes the event on, so the menu still handles it as if nobody were watching.
        return false;
    }
};

TEST_F(TrayFixture, ARefreshTouchesOnlyTheMenuEntriesThatChanged) {
    state = signedIn();
    auto tray = makeTray();
    // Installed after the tray is built, so the entries added at the start are not counted.
    auto changes = std::make_unique<MenuChanges>();
    tray->menu().installEventFilter(changes.get());
    for (int i = 0; i < 50; ++i)
        tray->refresh();
    EXPECT_EQ(changes->added + changes->removed, 0);
    EXPECT_TRUE(changes->changed.empty());

    // A minute later only the status line reads otherwise.
    clock->advance(std::chrono::minutes(1));
    tray->refresh();
    // The second refresh at the same time must add nothing, as the list below holds the status
    // line exactly once. With the clock at 12:01 the sync of 11:55 reads as 6 minutes.
    tray->refresh();
    EXPECT_EQ(changes->added + changes->removed, 0);
    EXPECT_EQ(changes->changed, (std::vector<std::string>{"\u2705 Synced \u00B7 6 min. ago"}));

    // An entry that appears is added alone, where it belongs.
    changes = std::make_unique<MenuChanges>();
    tray->menu().installEventFilter(changes.get());
    state.pendingUploads = 2;
    tray->refresh();
    EXPECT_EQ(changes->added, 1);
    EXPECT_EQ(changes->removed, 0);
    EXPECT_TRUE(changes->changed.empty());
    // Row 3 follows the header, a separator and the sync status, so the new entry sits directly
    // below the status.
    EXPECT_EQ(menuLines(tray->menu())[3], "2 pending uploads");
}

TEST_F(TrayFixture, AfterAnyChangeOfStateTheMenuIsTheStatesOwnAndItsActionsReachTheirOperation) {
    MenuState expired = signedIn();
    expired.authError = true;
    MenuState update = signedIn();
    update.updateAvailable = true;
    update.latestVersion = "2.0.1";
    // Starts from the expired state, so this one has both banners together with a running sync and
    // a failed upload.
    MenuState busy = expired;
    busy.updateAvailable = true;
    busy.latestVersion = "2.0.1";
    busy.pendingUploads = 3;
    busy.lastUploadError = "Upload failed: item is read-only for you in this space";
    busy.sync = MenuState::Sync::syncing;
    MenuState failing = signedIn();
    failing.sync = MenuState::Sync::error;
    failing.syncErrorMessage = "Network error";
    failing.organizationName.reset();
    const std::vector<MenuState> states = {MenuState{}, signedIn(), expired, update, busy, failing};

    // What a tray made at the state shows and does.
    auto seen = [&](Tray& tray) {
        // Cleared so that the result holds this tray's actions alone. The returned pair copies the
        // list, which the next call clears again.
        performed.clear();
        for (QAction* action : tray.menu().actions())
            action->trigger();
        return std::make_pair(menuLines(tray.menu()), performed);
    };
    // Six states give 36 ordered pairs, including each state to itself. A tray built at `to` sets
    // the expectation; a second one, built at `from` and refreshed to `to`, must match it in rows
    // and actions, so nothing of the earlier state may linger.
    for (std::size_t from = 0; from < states.size(); ++from) {
        for (std::size_t to = 0; to < states.size(); ++to) {
            state = states[to];
            const auto wanted = seen(*makeTray());
            state = states[from];
            auto tray = makeTray();
            state = states[to];
            tray->refresh();
            EXPECT_EQ(seen(*tray), wanted) << from << " to " << to;
            EXPECT_EQ(tray->panel().model(), tray->model()) << from << " to " << to;
        }
    }
}

TEST_F(TrayFixture, WithoutTrayThePanelIsAWindowThatCloseHidesAndShowBringsBack) {
    auto tray = makeTray(false);
    EXPECT_FALSE(tray->hasIcon());
    Panel& window = tray->panel();
    // Without an icon the window is on screen as soon as the tray exists, before any show().
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Tessaline");
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(QApplication::closingDown());
    tray->show();
    EXPECT_TRUE(window.isVisible());
    // The window came on screen twice, at creation and again through show(), yet the hook has
    // fired once in all.
    EXPECT_EQ(shown, 1);
}

// A press where a member would click: in the middle of the element's press area.
void press(Panel& panel, const std::string& title) {
    // The first element whose title or button text matches is taken. A left-button release alone
    // is sent, with no press event before it. The function returns right after sending, so it does
    // not walk on through a model the release may have changed.
    for (std::size_t i = 0; i < panel.model().size(); ++i) {
        const MenuElement& e = panel.model()[i];
        if (e.title == title || e.buttonTitle == title) {
            const QPointF at = panel.pressRect(i).center();
            QMouseEvent release(QEvent::MouseButtonRelease, at, panel.mapToGlobal(at),
                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&panel, &release);
            return;
        }
    }
    // Records the failure without ending the test, so a missing row is reported by name and the
    // later checks still run.
    ADD_FAILURE() << "no element " << title;
}

// Renders the panel into an image for the pixel checks and also saves it for a person to look at.
// The name becomes part of the file name, so a repeated name overwrites the earlier picture.
QImage grab(Panel& panel, const std::string& name) {
    const QImage image = panel.grab().toImage();
    const std::filesystem::path folder = TESSALINE_UI_TEST_OUTPUT;
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / ("panel-" + name + ".png");
    image.save(QString::fromStdString(file.string()));
    std::cout << "screenshot: " << file.string() << std::endl;
    return image;
}

// Whether the colour is near the tint: drawn symbols are antialiased.
bool near(QColor seen, QColor wanted) {
    // Each channel may differ by up to 39; a difference of 40 in one of them is enough to fail.
    // Alpha is not compared.
    return std::abs(seen.red() - wanted.red()) < 40 &&
           std::abs(seen.green() - wanted.green()) < 40 &&
           std::abs(seen.blue() - wanted.blue()) < 40;
}

// One near pixel is enough. Both bounds are inclusive because QRect's bottom() and right() name
// the last row and column, so a 14 by 14 region reads 14 of each. The region has to lie inside the
// image.
bool regionHolds(const QImage& image, const QRect& region, QColor wanted) {
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (near(image.pixelColor(x, y), wanted))
                return true;
    return false;
}

TEST_F(TrayFixture, APressHidesOnlyThePopupAndTheWindowStays) {
    // The window stands in for a missing tray: whatever is pressed, it stays
    // on screen. The panel under a tray icon is a popup and closes.
    auto window = makeTray(false);
    for (const char* title : {"Sign In", "Quit"}) {
        press(window->panel(), title);
        EXPECT_TRUE(window->panel().isVisible()) << title;
    }
    // The rows pressed next belong to the signed-in menu, so the existing window is refreshed
    // before they are looked up.
    state = signedIn();
    window->refresh();
    for (const char* title : {"Sync Now", "Open Workspace", "About Tessaline"}) {
        press(window->panel(), title);
        EXPECT_TRUE(window->panel().isVisible()) << title;
    }

    auto popup = makeTray(false);
    popup->useIcon();
    popup->show();
    // Ensures that the popup was on screen, as otherwise its being hidden after the press would
    // prove nothing.
    ASSERT_TRUE(popup->panel().isVisible());
    press(popup->panel(), "Sync Now");
    EXPECT_FALSE(popup->panel().isVisible());
    // The window's presses are in the same list, so only the last entry belongs to the popup.
    EXPECT_EQ(performed.back(), MenuAction::syncNow);
}

TEST_F(TrayFixture, PanelDrawsEachStateAt280WideAndPressesReachTheirOperation) {
    struct Case {
        const char* name;
        MenuState state;
        Tint headerTint;
        // Its presence turns the banner check on for the case; the fill is then compared with the
        // tint of the banner element itself.
        std::optional<Tint> firstBanner;
        Tint statusTint;
    };
    MenuState expired = signedIn();
    expired.authError = true;
    MenuState update = signedIn();
    update.updateAvailable = true;
    update.latestVersion = "2.0.1";
    MenuState both = expired;
    both.updateAvailable = true;
    MenuState syncing = signedIn();
    syncing.sync = MenuState::Sync::syncing;
    MenuState failing = signedIn();
    failing.sync = MenuState::Sync::error;
    failing.syncErrorMessage = "Network error: the connection was lost";
    failing.organizationName.reset();
    MenuState stuck = signedIn();
    stuck.pendingUploads = 1;
    stuck.lastUploadError = "Upload failed: item is read-only for you in this space";
    MenuState pending = signedIn();
    pending.pendingUploads = 3;
    // Where an expired sign-in and an update meet, red wins over blue in the header. A sync error
    // turns the status red but leaves the header green, and waiting uploads leave the status green
    // until one has failed, when it turns orange.
    const Case cases[] = {
        {"signed-out", MenuState{}, Tint::green, std::nullopt, Tint::green},
        {"synced", signedIn(), Tint::green, std::nullopt, Tint::green},
        {"expired", expired, Tint::red, Tint::red, Tint::green},
        {"update", update, Tint::blue, Tint::blue, Tint::green},
        {"expired-and-update", both, Tint::red, Tint::red, Tint::green},
        {"syncing", syncing, Tint::green, std::nullopt, Tint::blue},
        {"error", failing, Tint::green, std::nullopt, Tint::red},
        {"stuck-upload", stuck, Tint::green, std::nullopt, Tint::orange},
        {"pending", pending, Tint::green, std::nullopt, Tint::green},
    };
    // One tray serves all cases, so each picture is also the result of a refresh from the case
    // before.
    auto tray = makeTray(false);
    Panel& panel = tray->panel();
    for (const Case& c : cases) {
        state = c.state;
        tray->refresh();
        const QImage image = grab(panel, c.name);
        // The checks below use panel coordinates as pixel positions. That holds at one pixel per
        // unit, which an image exactly as wide as the panel confirms.
        EXPECT_EQ(image.width(), Panel::kWidth) << c.name;
        const auto& rects = panel.elementRects();
        // The application symbol at the header's left.
        EXPECT_TRUE(regionHolds(image, QRect(rects[0].left() + 12, rects[0].top() + 6, 20, 34),
                                tintColor(c.headerTint)))
            << c.name;
        // Model and rectangles share their index. The offsets below repeat distances from the
        // panel's drawing, so a change of its layout has to be followed here.
        for (std::size_t i = 0; i < panel.model().size(); ++i) {
            const MenuElement& e = panel.model()[i];
            if ((e.kind == Kind::authBanner || e.kind == Kind::updateBanner) && c.firstBanner) {
                // The banner's fill, left of its headline.
                const QColor fill = image.pixelColor(rects[i].left() + 12, rects[i].top() + 40);
                EXPECT_TRUE(near(fill, tintColor(e.tint))) << c.name;
            }
            if (e.kind == Kind::status) {
                EXPECT_TRUE(regionHolds(image,
                                        QRect(rects[i].left() + 12, rects[i].top() + 4, 14, 14),
                                        tintColor(c.statusTint)))
                    << c.name;
            }
        }
    }
    // Presses on the last state's panel.
    performed.clear();
    for (const char* title : {"Sync Now", "Preferences...", "Quit"})
        press(panel, title);
    // The banner's button exists only with an expired sign-in, so the state changes before the
    // fourth press, and its action comes last in the list.
    state = expired;
    tray->refresh();
    press(panel, "Re-sign In");
    EXPECT_EQ(performed, (std::vector<MenuAction>{MenuAction::syncNow, MenuAction::preferences,
                                                  MenuAction::quit, MenuAction::reSignIn}));
}

}  // namespace
}  // namespace tessaline::app::ui
