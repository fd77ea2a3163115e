/*
 * Derives all that the tray shows from a MenuState and a given time, without side effects.
 * menuModel builds the panel from top to bottom, taking header tint, pill, status symbol and
 * status text from small helpers that each test the state in their own order of precedence;
 * menuBarIcon does the same for the tray icon. actionForTitle and menuModelJSON then read a
 * finished model, the first to find what a press does and the second to write it as text.
 */
#include "app/MenuModel.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

namespace tessaline::app {

namespace {

constexpr const char* kSyncing = "\U0001F504 Syncing...";
// U+FE0F after the sign asks for its coloured emoji form; U+26A0 alone is usually drawn as a plain
// text symbol.
constexpr const char* kWarning = "\u26A0\uFE0F ";
constexpr const char* kSynced = "\u2705 Synced";
constexpr const char* kSeparator = " \u00B7 ";

// The largest unit of which the span holds at least one whole, so "90 s ago"
// reads "1 min. ago" and a fresh sync "0 sec. ago".
std::pair<double, URelativeDateTimeUnit> largestWholeUnit(std::chrono::seconds span) {
    using namespace std::chrono;
    // Must stay sorted from longest to shortest, since the first unit that fits wins. Months and
    // years have fixed lengths of 30 and 365 days, so 364 days reads as 12 months and 365 days as
    // 1 year.
    static constexpr std::array<std::pair<std::int64_t, URelativeDateTimeUnit>, 6> kUnits{{
        {365 * 86400, UDAT_REL_UNIT_YEAR},
        {30 * 86400, UDAT_REL_UNIT_MONTH},
        {7 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},
        {3600, UDAT_REL_UNIT_HOUR},
        {60, UDAT_REL_UNIT_MINUTE},
    }};
    const std::int64_t value = span.count();
    // The comparison needs the size of the span, while the sign is kept in `value` because it
    // tells past from future.
    const std::int64_t magnitude = value < 0 ? -value : value;
    // Integer division drops the remainder towards zero: -90 s is at least 60 in size and gives
    // -90 / 60 = -1 minute, and 10 days give 864000 / 604800 = 1 week.
    for (const auto& [length, unit] : kUnits) {
        if (magnitude >= length)
            return {static_cast<double>(value / length), unit};
    }
    // Less than a minute: the seconds are passed on as they are.
    return {static_cast<double>(value), UDAT_REL_UNIT_SECOND};
}

// The description of `when` as seen from `now` in short ICU style, or an empty string when ICU
// reports an error.
std::string relativeDescription(platform::Instant when, platform::Instant now,
                                const std::string& localeName) {
    const icu::Locale locale =
        localeName.empty() ? icu::Locale::getDefault() : icu::Locale(localeName.c_str());
    // Shared by both ICU calls: once it holds a failure, formatNumeric returns without working, so
    // one check after it covers the constructor too.
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    // `when - now` is negative for a past time, as the formatter expects. Flooring rounds a past
    // span away from zero, so -59.5 s becomes -60 and counts as a whole minute.
    const auto [offset, unit] =
        largestWholeUnit(std::chrono::floor<std::chrono::seconds>(when - now));
    icu::UnicodeString text;
    formatter.formatNumeric(offset, unit, text, status);
    if (U_FAILURE(status))
        return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Zero takes the "s" as well: "0 uploads", "1 upload", "2 uploads".
std::string plural(std::int64_t count) {
    return count == 1 ? "" : "s";
}

// Uploads that wait and have already failed, while no sync runs. During a sync they may still go
// through, and in the error state the sync error is shown instead.
bool uploadsStuck(const MenuState& state) {
    return state.sync == MenuState::Sync::idle && state.pendingUploads > 0 &&
           state.lastUploadError.has_value();
}

MenuElement row(std::string title, std::string symbol, MenuAction action) {
    return MenuElement{.kind = MenuElement::Kind::row,
                       .title = std::move(title),
                       .symbol = std::move(symbol),
                       .tint = Tint::primary,
                       .action = action};
}

MenuElement rule() {
    return MenuElement{.kind = MenuElement::Kind::rule};
}

// The authentication error outranks an update, as in headerPill and menuBarIcon.
Tint headerTint(const MenuState& state) {
    if (state.authError)
        return Tint::red;
    return state.updateAvailable ? Tint::blue : Tint::green;
}

// First match wins. A running sync hides the update pill, although the header tint and the update
// banner keep showing the update; a sync error has no pill of its own and appears in the status
// line.
Pill headerPill(const MenuState& state) {
    if (state.authError)
        return {"", "Error", Tint::red};
    if (state.sync == MenuState::Sync::syncing)
        return {"arrow.triangle.2.circlepath", "Syncing", Tint::blue};
    if (state.updateAvailable)
        return {"arrow.down.circle.fill", "Update", Tint::blue};
    return {"", "Connected", Tint::green};
}

// Tests the same conditions in effect as statusText, so symbol and text agree; a new state has to
// be added to both.
std::pair<std::string, Tint> statusSymbol(const MenuState& state) {
    switch (state.sync) {
        case MenuState::Sync::syncing:
            return {"arrow.triangle.2.circlepath", Tint::blue};
        case MenuState::Sync::error:
            return {"exclamationmark.circle.fill", Tint::red};
        case MenuState::Sync::idle:
            break;
    }
    if (uploadsStuck(state))
        return {"exclamationmark.circle.fill", Tint::orange};
    return {"checkmark.circle.fill", Tint::green};
}

}  // namespace

// The names go into the JSON text, so renaming one changes that output. The switch has no default,
// which lets the compiler warn about a tint that is not handled.
const char* tintName(Tint tint) {
    switch (tint) {
        case Tint::primary:
            return "primary";
        case Tint::secondary:
            return "secondary";
        case Tint::white:
            return "white";
        case Tint::red:
            return "red";
        case Tint::orange:
            return "orange";
        case Tint::green:
            return "green";
        case Tint::blue:
            return "blue";
    }
    return "primary";
}

// Does not look at signedIn. An authentication error or an update hides the sync state, so the
// spinning arrows are not shown while an update is offered.
std::string menuBarIcon(const MenuState& state) {
    if (state.authError)
        return "exclamationmark.triangle.fill";
    if (state.updateAvailable)
        return "arrow.down.circle.fill";
    switch (state.sync) {
        case MenuState::Sync::idle:
            return "checkmark.circle";
        case MenuState::Sync::syncing:
            return "arrow.triangle.2.circlepath";
        case MenuState::Sync::error:
            return "exclamationmark.triangle";
    }
    return "checkmark.circle";
}

std::string statusText(const MenuState& state, platform::Instant now, const std::string& locale) {
    if (state.sync == MenuState::Sync::syncing)
        return kSyncing;
    if (state.sync == MenuState::Sync::error)
        return kWarning + state.syncErrorMessage;
    // With 3 pending uploads and an error this reads "3 uploads stuck". Pending uploads without an
    // error fall through to the synced text, and the panel counts them in a separate element.
    if (uploadsStuck(state)) {
        return kWarning + std::to_string(state.pendingUploads) + " upload" +
               plural(state.pendingUploads) + " stuck";
    }
    if (!state.lastSyncTime)
        return kSynced;
    // The first piece is made a std::string because two character pointers cannot be joined with
    // +.
    return std::string(kSynced) + kSeparator +
           relativeDescription(*state.lastSyncTime, now, locale);
}

// Signed out, the model has five elements: header, rule, "Sign In", rule, "Quit". Signed in with
// nothing to report it has fourteen, and the two banners and the pending line can raise that to
// seventeen.
std::vector<MenuElement> menuModel(const MenuState& state, platform::Instant now,
                                   const std::string& locale) {
    std::vector<MenuElement> model;
    MenuElement header{.kind = MenuElement::Kind::header,
                       .title = "Tessaline",
                       .symbol = "lizard.fill",
                       .tint = headerTint(state)};
    // When signed in without a known organisation the detail stays empty, which means no second
    // text.
    if (!state.signedIn)
        header.detail = "Not signed in";
    else if (state.organizationName)
        header.detail = *state.organizationName;
    if (state.signedIn)
        header.pill = headerPill(state);
    model.push_back(std::move(header));

    if (state.signedIn) {
        // The banners are independent of each other; when both apply, the authentication banner
        // comes first.
        if (state.authError) {
            model.push_back(MenuElement{.kind = MenuElement::Kind::authBanner,
                                        .title = "Authentication expired",
                                        .symbol = "exclamationmark.triangle.fill",
                                        .tint = Tint::red,
                                        .buttonTitle = "Re-sign In",
                                        .buttonSymbol = "arrow.counterclockwise",
                                        .action = MenuAction::reSignIn});
        }
        // A missing version number leaves the detail empty instead of showing a bare "v".
        if (state.updateAvailable) {
            model.push_back(MenuElement{
                .kind = MenuElement::Kind::updateBanner,
                .title = "Update Available",
                .detail = state.latestVersion ? "v" + *state.latestVersion : std::string(),
                .symbol = "arrow.down.circle.fill",
                .tint = Tint::blue,
                .buttonTitle = "Install Update",
                .buttonSymbol = "arrow.down.to.line",
                .action = MenuAction::installUpdate});
        }
        model.push_back(rule());
        // Taken apart by copy so that the symbol can be moved into the element below.
        auto [symbol, tint] = statusSymbol(state);
        model.push_back(MenuElement{.kind = MenuElement::Kind::status,
                                    .title = statusText(state, now, locale),
                                    .symbol = std::move(symbol),
                                    .tint = tint});
        // Appears beside the status line, not instead of it. The upload error becomes the detail
        // and changes the symbol; without one the line only counts.
        if (state.pendingUploads > 0) {
            model.push_back(MenuElement{
                .kind = MenuElement::Kind::pending,
                .title = std::to_string(state.pendingUploads) + " pending upload" +
                         plural(state.pendingUploads),
                .detail = state.lastUploadError.value_or(""),
                .symbol = state.lastUploadError ? "exclamationmark.arrow.triangle.2.circlepath"
                                                : "arrow.up.circle.fill",
                .tint = Tint::orange});
        }
        model.push_back(rule());
        model.push_back(row("Open Workspace", "folder", MenuAction::openWorkspace));
        model.push_back(row("Sync Now", "arrow.triangle.2.circlepath", MenuAction::syncNow));
        model.push_back(row("Open Workspace App", "globe", MenuAction::openWorkspaceApp));
    }
    model.push_back(rule());
    if (state.signedIn) {
        model.push_back(row("Sign Out", "rectangle.portrait.and.arrow.right", MenuAction::signOut));
        model.push_back(row("Preferences...", "gear", MenuAction::preferences));
        model.push_back(row("Check for Updates", "arrow.down.circle", MenuAction::checkForUpdates));
        model.push_back(row("About Tessaline", "info.circle", MenuAction::about));
    } else {
        model.push_back(row("Sign In", "person.badge.key", MenuAction::signIn));
    }
    model.push_back(rule());
    model.push_back(MenuElement{.kind = MenuElement::Kind::quitRow,
                                .title = "Quit",
                                .symbol = "xmark.circle",
                                .tint = Tint::secondary,
                                .action = MenuAction::quit});
    return model;
}

std::optional<MenuAction> actionForTitle(const std::vector<MenuElement>& model,
                                         const std::string& title) {
    // The first match in panel order wins. Header, rules, status and pending line carry no action
    // and are skipped, so the title "Tessaline" finds nothing.
    for (const MenuElement& element : model) {
        if (!element.action)
            continue;
        // A banner is pressed through its button, so "Re-sign In" matches while "Authentication
        // expired" does not.
        const bool banner = element.kind == MenuElement::Kind::authBanner ||
                            element.kind == MenuElement::Kind::updateBanner;
        if ((banner ? element.buttonTitle : element.title) == title)
            return element.action;
    }
    return std::nullopt;
}

std::string menuModelJSON(const std::vector<MenuElement>& model) {
    // Indexed by the value of MenuElement::Kind, so the order must follow the enum exactly. A kind
    // added to the enum but not here makes at() throw instead of writing a wrong name.
    static constexpr std::array<const char*, 8> kKinds{
        "header", "authBanner", "updateBanner", "rule", "status", "pending", "row", "quitRow"};
    // Starts as an array, so an empty model gives [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const MenuElement& element : model) {
        nlohmann::json item{{"kind", kKinds.at(static_cast<std::size_t>(element.kind))}};
        if (!element.title.empty())
            item["title"] = element.title;
        if (!element.detail.empty())
            item["detail"] = element.detail;
        // The tint is written only together with a symbol, and empty texts are left out, so a rule
        // comes out as its kind alone.
        if (!element.symbol.empty()) {
            item["symbol"] = element.symbol;
            item["tint"] = tintName(element.tint);
        }
        // Of the pill only the label is written; its symbol and tint do not reach the JSON.
        if (element.pill)
            item["pill"] = element.pill->label;
        if (!element.buttonTitle.empty())
            item["button"] = element.buttonTitle;
        out.push_back(std::move(item));
    }
    // Texts must be valid UTF-8, since dump() throws on other bytes.
    return out.dump();
}

}  // namespace tessaline::app
