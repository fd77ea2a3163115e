#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include "core/sync/SyncResult.h"

namespace tessaline::core {

// The halves of a cycle, in their order.
enum class SyncPhase { uploading, downloading };

// What a phase reads as in reports and logs: "Uploading local changes...",
// "Downloading from cloud...".
std::string_view phaseText(SyncPhase phase);

// A progress report of the orchestrator to its status callback.
class SyncStatus {
  public:
    struct Syncing {
        SyncPhase phase;
    };
    // A failed half of a cycle. The error object travels beside the text so
    // the shell can tell, for instance, an authentication failure.
    struct Error {
        std::string message;
        std::exception_ptr error;
    };
    struct Completed {
        SyncResult result;
    };
    struct Idle {};

    static SyncStatus syncing(SyncPhase phase) { return SyncStatus(Syncing{phase}); }
    static SyncStatus error(std::string message, std::exception_ptr error) {
        return SyncStatus(Error{std::move(message), std::move(error)});
    }
    static SyncStatus completed(SyncResult result) {
        return SyncStatus(Completed{std::move(result)});
    }
    static SyncStatus idle() { return SyncStatus(Idle{}); }

    const std::variant<Syncing, Error, Completed, Idle>& value() const { return value_; }
    const Syncing* asSyncing() const { return std::get_if<Syncing>(&value_); }
    const Error* asError() const { return std::get_if<Error>(&value_); }
    const Completed* asCompleted() const { return std::get_if<Completed>(&value_); }

    // "syncing(<phase>)", "error(<text>)", "completed(<result>)", "idle".
    std::string debugText() const;

  private:
    template <typename T>
    explicit SyncStatus(T value) : value_(std::move(value)) {}
    std::variant<Syncing, Error, Completed, Idle> value_;
};

}  // namespace tessaline::core
