#pragma once

// What the tray shows, as plain data: the tray icon's symbol, the one-line
// sync status and the panel's elements in order. Built from a MenuState the
// application fills from its state; the Qt tray and panel only draw it, so
// every decision about texts, symbols and tints is made (and tested) here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/time/Instant.h"

namespace tessaline::app {

struct MenuState {
    enum class Sync { idle, syncing, error };

    bool signedIn = false;
    Sync sync = Sync::idle;
    std::string syncErrorMessage;  // Sync::error only
    std::optional<std::string> organizationName;
    std::optional<platform::Instant> lastSyncTime;
    std::int64_t pendingUploads = 0;
    bool authError = false;
    std::optional<std::string> lastUploadError;
    // An update manager exists and says a newer version is out.
    bool updateAvailable = false;
    std::optional<std::string> latestVersion;
};

enum class Tint { primary, secondary, white, red, orange, green, blue };

const char* tintName(Tint tint);

enum class MenuAction {
    reSignIn,
    installUpdate,
    openWorkspace,
    syncNow,
    openWorkspaceApp,
    signOut,
    preferences,
    checkForUpdates,
    about,
    signIn,
    quit,
};

// A capsule in the header: a mark (a symbol, or a filled dot when empty) and
// a label.
struct Pill {
    std::string symbol;
    std::string label;
    Tint tint = Tint::green;

    bool operator==(const Pill&) const = default;
};

struct MenuElement {
    enum class Kind { header, authBanner, updateBanner, rule, status, pending, row, quitRow };

    Kind kind = Kind::rule;
    // header: "Tessaline"; banners: headline; status: the status text;
    // pending: the count line; rows: the row's title.
    std::string title;
    // header: organisation or "Not signed in"; update banner: "v<version>";
    // pending: the upload error. Empty: no second text.
    std::string detail;
    std::string symbol;
    Tint tint = Tint::primary;
    std::optional<Pill> pill;  // header, signed in
    // Banners: their button. Rows: the row itself.
    std::string buttonTitle;
    std::string buttonSymbol;
    std::optional<MenuAction> action;

    bool operator==(const MenuElement&) const = default;
};

// The tray icon's symbol name.
std::string menuBarIcon(const MenuState& state);

// The status line; `locale` is an ICU locale name, empty for the process's
// default locale. The relative time is measured from `now`.
std::string statusText(const MenuState& state, platform::Instant now,
                       const std::string& locale = {});

// The panel from top to bottom. Rows are never disabled: what a press does in
// a state is the operation's matter.
std::vector<MenuElement> menuModel(const MenuState& state, platform::Instant now,
                                   const std::string& locale = {});

// The elements a press can reach, by their title ("Sync Now", "Re-sign In").
std::optional<MenuAction> actionForTitle(const std::vector<MenuElement>& model,
                                         const std::string& title);

// The model as JSON text (for the test control of the instance channel).
std::string menuModelJSON(const std::vector<MenuElement>& model);

}  // namespace tessaline::app
