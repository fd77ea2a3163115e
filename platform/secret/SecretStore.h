#pragma once

// Secrets in the desktop's secret service (the default collection), one per
// service and account. Items are matched on those two attributes alone, so an
// item another tool wrote under them is found, replaced and cleared like our
// own. When no secret service answers at all (no session bus, no keyring
// daemon) every operation fails at once: stores report false, lookups find
// nothing.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/time/Clock.h"

namespace tessaline::platform {

// What a lookup learnt. A secret service that did not answer within the wait
// (a loaded machine, a daemon still starting, a keyring waiting to be
// unlocked) is no proof that nothing is stored: callers try again later
// rather than act on "absent".
struct SecretLookup {
    enum class Outcome { found, absent, unanswered };

    Outcome outcome = Outcome::absent;
    std::string secret;  // when found

    static SecretLookup found(std::string secret) { return {Outcome::found, std::move(secret)}; }
    static SecretLookup absent() { return {}; }
    static SecretLookup unanswered() { return {Outcome::unanswered, {}}; }
    bool isFound() const { return outcome == Outcome::found; }
};

class SecretStore {
  public:
    explicit SecretStore(std::string service);

    const std::string& service() const { return service_; }

    // Stores the secret in place of the account's item, then removes any
    // other item left under the account (another tool's, another
    // collection's): at every moment one of the account's secrets is stored.
    // True when the secret service took it.
    bool store(const std::string& account, const std::string& secret) const;

    // The account's secret. The lookup runs on a worker of its own and the
    // caller waits at most `timeout`; a later lookup of the account joins a
    // worker still waiting for its answer instead of starting another (a
    // hanging service would otherwise collect one stuck worker per retry).
    // A secret that is not UTF-8 counts as absent.
    SecretLookup lookup(const std::string& account, Duration timeout) const;

    // Removes every item of the account; failures go unreported.
    void clear(const std::string& account) const;

  private:
    struct PendingLookup;
    struct Lookups {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<PendingLookup>> byAccount;
    };
    void forgetPendingLookup(const std::string& account) const;

    std::string service_;
    // Shared by copies, so that they join each other's pending lookups.
    std::shared_ptr<Lookups> lookups_ = std::make_shared<Lookups>();
};

}  // namespace tessaline::platform
