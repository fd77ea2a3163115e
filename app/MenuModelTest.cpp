/*
 * Pins what the menu panel, the tray icon, the status text and the title lookup yield for
 * hand-built states, with the current time and locale passed in so that no result depends on the
 * real clock. The panel test flattens each model into strings through a helper, so one comparison
 * covers order, texts, symbols, tints, pill and button together. The icon, the status text and the
 * lookup are checked through their own functions. The table loops use non-fatal expectations, so
 * one failing row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/MenuModel.h"
#include "testing/support/Builders.h"

namespace tessaline::app {
namespace {

using namespace std::chrono_literals;
using Kind = MenuElement::Kind;
using testsupport::instant;

// Sync times in the status table are offsets from this instant, which is also passed as the
// current time, so the expected ages are exact.
const platform::Instant kNow = instant("2026-03-10T12:00:00Z");

// The usual starting state; a test then changes only the fields its case is about, and the rest
// keep their MenuState defaults.
MenuState signedIn() {
    MenuState state;
    state.signedIn = true;
    state.organizationName = "Acme";
    return state;
}

// The panel in a compact form: one entry per element, its text and, where it
// has one, its symbol and tint; rules are "--".
std::vector<std::string> outline(const MenuState& state) {
    std::vector<std::string> out;
    for (const MenuElement& element : menuModel(state, kNow, "en_US")) {
        // A rule ends here, so its other fields take no part in the comparison.
        if (element.kind == Kind::rule) {
            out.push_back("--");
            continue;
        }
        std::string line = element.title;
        // An empty detail adds no separator, which lets a case tell "Tessaline" from "Tessaline /
        // Acme".
        if (!element.detail.empty())
            line += " / " + element.detail;
        line += " [" + element.symbol + " " + tintName(element.tint) + "]";
        if (element.pill)
            line += " (" + element.pill->label + " " + tintName(element.pill->tint) + ")";
        // With all parts but a pill, a banner reads "Update Available / v2.1.0
        // [arrow.down.circle.fill blue] {Install Update arrow.down.to.line}".
        if (!element.buttonTitle.empty())
            line += " {" + element.buttonTitle + " " + element.buttonSymbol + "}";
        out.push_back(line);
    }
    return out;
}

TEST(MenuModelTest, PanelElementsInOrderForEachState) {
    struct Case {
        const char* name;
        MenuState state;
        std::vector<std::string> expected;
    };
    // Sets what would raise both banners in a signed-in panel but leaves signedIn alone. The red
    // header tint shows that authError still counts while signed out.
    MenuState signedOutWithEverything;
    signedOutWithEverything.authError = true;
    signedOutWithEverything.updateAvailable = true;
    signedOutWithEverything.organizationName = "Acme";

    // Both conditions at once fix the precedence: the pill says Error, not Update. The version
    // "2.1.0" is expected as "v2.1.0"; cases that leave it unset expect no second text.
    MenuState expiredWithUpdate = signedIn();
    expiredWithUpdate.authError = true;
    expiredWithUpdate.updateAvailable = true;
    expiredWithUpdate.latestVersion = "2.1.0";

    // Undoes the name signedIn() gave, so the header has one line. The sync error changes only the
    // status row: pill and header stay green.
    MenuState failing = signedIn();
    failing.sync = MenuState::Sync::error;
    failing.syncErrorMessage = "Network error";
    failing.organizationName.reset();

    // A pending count together with an error makes the status "1 upload stuck" instead of
    // "Synced".
    MenuState oneStuck = signedIn();
    oneStuck.pendingUploads = 1;
    oneStuck.lastUploadError = "Item too large";

    // Syncing takes the pill, yet the update banner must still be there.
    MenuState threePending = signedIn();
    threePending.pendingUploads = 3;
    threePending.sync = MenuState::Sync::syncing;
    threePending.updateAvailable = true;

    MenuState errorWithoutPending = signedIn();
    errorWithoutPending.lastUploadError = "Item too large";
    errorWithoutPending.updateAvailable = true;

    // Shared end of each signed-in panel. It starts with a rule, so the head of a case stops at
    // its last status or upload row.
    const std::vector<std::string> signedInTail = {
        "--",
        "Open Workspace [folder primary]",
        "Sync Now [arrow.triangle.2.circlepath primary]",
        "Open Workspace App [globe primary]",
        "--",
        "Sign Out [rectangle.portrait.and.arrow.right primary]",
        "Preferences... [gear primary]",
        "Check for Updates [arrow.down.circle primary]",
        "About Tessaline [info.circle primary]",
        "--",
        "Quit [xmark.circle secondary]"};
    // Takes the head by value, so each case gets its own list and the shared tail stays unchanged.
    auto withTail = [&](std::vector<std::string> head) {
        head.insert(head.end(), signedInTail.begin(), signedInTail.end());
        return head;
    };

    const Case cases[] = {
        {"signed out: no banner, no pill, only Sign In and Quit; header tint still follows",
         signedOutWithEverything,
         {"Tessaline / Not signed in [lizard.fill red]", "--", "Sign In [person.badge.key primary]",
          "--", "Quit [xmark.circle secondary]"}},
        {"expired session and update: both banners, authentication first", expiredWithUpdate,
         withTail({"Tessaline / Acme [lizard.fill red] (Error red)",
                   "Authentication expired [exclamationmark.triangle.fill red] "
                   "{Re-sign In arrow.counterclockwise}",
                   "Update Available / v2.1.0 [arrow.down.circle.fill blue] "
                   "{Install Update arrow.down.to.line}",
                   "--", "\u2705 Synced [checkmark.circle.fill green]"})},
        {"sync error without organisation: no second line, Connected, red status", failing,
         withTail({"Tessaline [lizard.fill green] (Connected green)", "--",
                   "\u26A0\uFE0F Network error [exclamationmark.circle.fill red]"})},
        {"one stuck upload: singular texts and the error under the count", oneStuck,
         withTail({"Tessaline / Acme [lizard.fill green] (Connected green)", "--",
                   "\u26A0\uFE0F 1 upload stuck [exclamationmark.circle.fill orange]",
                   "1 pending upload / Item too large "
                   "[exclamationmark.arrow.triangle.2.circlepath orange]"})},
        {"syncing beats the update in the pill; three pending without error", threePending,
         withTail({"Tessaline / Acme [lizard.fill blue] (Syncing blue)",
                   "Update Available [arrow.down.circle.fill blue] "
                   "{Install Update arrow.down.to.line}",
                   "--", "\U0001F504 Syncing... [arrow.triangle.2.circlepath blue]",
                   "3 pending uploads [arrow.up.circle.fill orange]"})},
        {"an upload error with nothing pending shows nowhere", errorWithoutPending,
         withTail({"Tessaline / Acme [lizard.fill blue] (Update blue)",
                   "Update Available [arrow.down.circle.fill blue] "
                   "{Install Update arrow.down.to.line}",
                   "--", "\u2705 Synced [checkmark.circle.fill green]"})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outline(c.state), c.expected) << c.name;
}

// The rows fix an order of precedence: authentication error, then update, then sync state. With
// all three set the first row expects the filled triangle, and an update beats a sync error in the
// third. Signed-out rows follow the same order, and five pending uploads still give the plain
// checkmark.
TEST(MenuModelTest, TrayIconFollowsAuthUpdateAndSyncOnly) {
    struct Case {
        bool signedIn;
        bool authError;
        bool update;
        MenuState::Sync sync;
        std::int64_t pending;
        const char* icon;
    };
    const Case cases[] = {
        {true, true, true, MenuState::Sync::syncing, 0, "exclamationmark.triangle.fill"},
        {false, true, false, MenuState::Sync::idle, 0, "exclamationmark.triangle.fill"},
        {true, false, true, MenuState::Sync::error, 0, "arrow.down.circle.fill"},
        {true, false, false, MenuState::Sync::idle, 5, "checkmark.circle"},
        {false, false, false, MenuState::Sync::syncing, 0, "arrow.triangle.2.circlepath"},
        {true, false, false, MenuState::Sync::error, 0, "exclamationmark.triangle"},
    };
    for (const Case& c : cases) {
        MenuState state;
        state.signedIn = c.signedIn;
        state.authError = c.authError;
        state.updateAvailable = c.update;
        state.sync = c.sync;
        state.pendingUploads = c.pending;
        // Set for each row, so an upload error that leaked into the icon would break the expected
        // values.
        state.lastUploadError = "x";
        EXPECT_EQ(menuBarIcon(state), c.icon);
    }
}

// Units are cut, not rounded: 90 s gives 1 min., 3 h 59 min gives 3 hr. and 26 h gives 1 day. A
// sync at this very moment takes the future form, "in 0 sec.", and 14 days are counted in weeks.
TEST(MenuModelTest, StatusTextGivesTheLargestWholeUnitInTheLocale) {
    struct Case {
        platform::Instant lastSync;
        const char* locale;
        const char* expected;
    };
    // Kept apart from the table because it does not follow the locale: the German rows expect the
    // English "Synced" before "vor 5 Min.".
    const std::string synced = "\u2705 Synced \u00B7 ";
    const Case cases[] = {
        {kNow - 5min, "en_US", "5 min. ago"},
        {kNow - 90s, "en_US", "1 min. ago"},
        {kNow - 59s, "en_US", "59 sec. ago"},
        {kNow, "en_US", "in 0 sec."},
        {kNow - 26h, "en_US", "1 day ago"},
        {kNow - 3h - 59min, "en_US", "3 hr. ago"},
        {kNow - std::chrono::days(400), "en_US", "1 yr. ago"},
        {kNow + 2h, "en_US", "in 2 hr."},
        {kNow - 5min, "de_DE", "vor 5 Min."},
        {kNow - std::chrono::days(14), "de_DE", "vor 2 Wochen"},
        {kNow + 30s, "de_DE", "in 30 Sek."},
    };
    for (const Case& c : cases) {
        MenuState state = signedIn();
        state.lastSyncTime = c.lastSync;
        EXPECT_EQ(statusText(state, kNow, c.locale), synced + c.expected) << c.expected;
    }
    // Without a last sync time the separator goes as well as the age.
    MenuState never = signedIn();
    EXPECT_EQ(statusText(never, kNow, "en_US"), "\u2705 Synced");
    // A last sync time is set here too, but stuck uploads replace the whole text, so no age may
    // follow.
    MenuState stuck = signedIn();
    stuck.pendingUploads = 2;
    stuck.lastUploadError = "e";
    stuck.lastSyncTime = kNow - 1h;
    EXPECT_EQ(statusText(stuck, kNow, "en_US"), "\u26A0\uFE0F 2 uploads stuck");
}

// A banner's own title triggers nothing; only its button title does. "Sign In" finds nothing
// because the signed-in panel has no such row, and it must not match the end of "Re-sign In".
TEST(MenuModelTest, PressesReachRowsAndBannerButtonsByTitle) {
    MenuState state = signedIn();
    state.authError = true;
    const auto model = menuModel(state, kNow, "en_US");
    EXPECT_EQ(actionForTitle(model, "Re-sign In"), MenuAction::reSignIn);
    EXPECT_EQ(actionForTitle(model, "Preferences..."), MenuAction::preferences);
    EXPECT_EQ(actionForTitle(model, "Quit"), MenuAction::quit);
    EXPECT_EQ(actionForTitle(model, "Authentication expired"), std::nullopt);
    EXPECT_EQ(actionForTitle(model, "Sign In"), std::nullopt);
}

}  // namespace
}  // namespace tessaline::app
