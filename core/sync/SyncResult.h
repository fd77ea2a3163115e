#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace tessaline::core {

// The text a member sees for an error (platform::describeError), or a fixed
// text for what is no standard exception.
std::string describeError(const std::exception_ptr& error);

// The outcome of one engine operation or of one whole cycle.
class SyncResult {
  public:
    struct Success {
        std::int64_t itemsDownloaded = 0;
        std::int64_t itemsUploaded = 0;
        // Cloud versions the download could not write (larger than an item
        // file may be, or the member's too large file in their way).
        std::int64_t itemsNotWritten = 0;
        friend bool operator==(const Success&, const Success&) = default;
    };
    // No operation of the engine returns it; callers that meet it handle it.
    struct ProtocolMismatch {
        std::string required;
        friend bool operator==(const ProtocolMismatch&, const ProtocolMismatch&) = default;
    };
    struct Failure {
        std::exception_ptr error;
        std::string description() const { return describeError(error); }
    };
    struct NeedsFullSync {
        friend bool operator==(const NeedsFullSync&, const NeedsFullSync&) = default;
    };

    static SyncResult success(std::int64_t itemsDownloaded, std::int64_t itemsUploaded,
                              std::int64_t itemsNotWritten = 0) {
        return SyncResult(Success{itemsDownloaded, itemsUploaded, itemsNotWritten});
    }
    static SyncResult protocolMismatch(std::string required) {
        return SyncResult(ProtocolMismatch{std::move(required)});
    }
    static SyncResult failure(std::exception_ptr error) {
        return SyncResult(Failure{std::move(error)});
    }
    // The exception being handled; call only inside a catch block.
    static SyncResult currentFailure() { return failure(std::current_exception()); }
    static SyncResult needsFullSync() { return SyncResult(NeedsFullSync{}); }

    bool isSuccess() const { return std::holds_alternative<Success>(value_); }
    bool isFailure() const { return std::holds_alternative<Failure>(value_); }
    bool isNeedsFullSync() const { return std::holds_alternative<NeedsFullSync>(value_); }
    bool isProtocolMismatch() const { return std::holds_alternative<ProtocolMismatch>(value_); }

    // Each requires its case (std::bad_variant_access otherwise).
    const Success& asSuccess() const { return std::get<Success>(value_); }
    const Failure& asFailure() const { return std::get<Failure>(value_); }
    const ProtocolMismatch& asProtocolMismatch() const {
        return std::get<ProtocolMismatch>(value_);
    }

    // The error of a failure, or null.
    std::exception_ptr error() const { return isFailure() ? asFailure().error : nullptr; }

    // For test messages and logs: "success(3, 0)", "success(3, 0, 1 not
    // written)", "failure(<description>)", ...
    std::string debugText() const;

  private:
    using Value = std::variant<Success, ProtocolMismatch, Failure, NeedsFullSync>;
    explicit SyncResult(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace tessaline::core
