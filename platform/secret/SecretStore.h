#pragma once

// Secrets in the desktop's secret service (the default collection), one per
// service and account. Items are matched on those two attributes alone, so an
// item another tool wrote under them is found, replaced and cleared like our
// own. When no secret service answers (no session bus, no keyring daemon)
// every operation fails at once: stores report false, lookups find nothing.

#include <optional>
#include <string>

#include "platform/time/Clock.h"

namespace tessaline::platform {

class SecretStore {
  public:
    explicit SecretStore(std::string service);

    const std::string& service() const { return service_; }

    // Clears the account's items, then stores one; true when the secret
    // service took it.
    bool store(const std::string& account, const std::string& secret) const;

    // The account's secret. The lookup runs on a worker of its own and the
    // caller waits at most `timeout`: a secret service that hangs counts as
    // no item, and its late answer is dropped. A secret that is not UTF-8
    // counts as no item too.
    std::optional<std::string> lookup(const std::string& account, Duration timeout) const;

    // Removes every item of the account; failures go unreported.
    void clear(const std::string& account) const;

  private:
    std::string service_;
};

}  // namespace tessaline::platform
