#pragma once

// What the menu and the panel show of the application: the fields the
// controllers publish and the listener told after they change. Main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Organization.h"
#include "platform/time/Clock.h"

namespace tessaline::app {

struct AppSyncStatus {
    enum class Kind { idle, syncing, error };
    Kind kind = Kind::idle;
    std::string message;  // error only

    static AppSyncStatus idle() { return {}; }
    static AppSyncStatus syncing() { return {Kind::syncing, {}}; }
    static AppSyncStatus error(std::string message) { return {Kind::error, std::move(message)}; }
    friend bool operator==(const AppSyncStatus&, const AppSyncStatus&) = default;
};

// What the menu shows of the session: the real tokens stay with the sign-in
// manager and reach the API client only through it.
struct DisplayAuthState {
    enum class Kind { unauthenticated, authenticated };
    Kind kind = Kind::unauthenticated;
    std::string accessToken;   // "active" when authenticated
    std::string refreshToken;  // "active" when authenticated
    platform::Instant expiresAt{};
    bool isAuthenticated() const { return kind == Kind::authenticated; }
};

// The controllers write the fields and then call publish().
struct AppViewModel {
    DisplayAuthState authState;
    AppSyncStatus syncState;
    std::optional<core::Organization> currentOrg;
    std::optional<platform::Instant> lastSyncTime;
    std::int64_t pendingUploads = 0;
    std::optional<std::string> errorMessage;
    std::vector<core::Organization> availableOrgs;
    std::optional<std::filesystem::path> workspacePath;
    bool authError = false;
    std::optional<std::string> lastUploadError;

    void setChangeListener(std::function<void()> listener) {
        changeListener_ = std::move(listener);
    }
    // Tells the listener that a field changed.
    void publish() const;
    // A signed-in session, its display expiring an hour from `now`; published.
    void showAuthenticated(platform::Instant now);

  private:
    std::function<void()> changeListener_;
};

}  // namespace tessaline::app
