#pragma once

// The member's sign-in tokens in the secret store, one item per account of
// the given service, and the one-time take-over of the token files an
// earlier version kept in ~/Tessaline/.tokens/<account>. Nothing here throws
// or ever writes a token file: failures come back as false or absent.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/log/Log.h"
#include "platform/secret/SecretStore.h"

namespace tessaline::desktop {

class KeychainManager {
  public:
    // How long a read waits for the secret service; the caller must not block
    // long. A read that got no answer in time is no proof that nothing is
    // stored (see retrieveToken).
    static constexpr platform::Duration kReadTimeout = std::chrono::seconds(1);

    KeychainManager(std::string service, platform::Logger log,
                    platform::Duration readTimeout = kReadTimeout);

    const std::string& service() const { return store_.service(); }

    // Stores the token; only once it is stored is the account's legacy file
    // removed, for without a secret service that file is the only copy that
    // outlives the process. A failure prints a warning.
    void saveToken(const std::string& token, const std::string& account) const;

    // The token from the secret store, else from the legacy file, which is
    // then moved into the store (kept when the store refuses it). When the
    // secret store did not answer in time: the legacy file's token when there
    // is one (moved at a later read), else unanswered, with a warning.
    platform::SecretLookup retrieveToken(const std::string& account) const;

    // Removes the legacy file, then the stored item.
    void deleteToken(const std::string& account) const;

    // ~/Tessaline/.tokens/<account>, with ~ read from HOME at each call.
    static std::filesystem::path legacyTokenFile(const std::string& account);

  private:
    // Only a regular file of the member's own, with no other name, that no
    // other user may write and of a token's size is read; anything else is
    // left where it is, with a line saying why it was ignored.
    std::optional<std::string> readLegacyTokenFile(const std::string& account) const;
    void removeLegacyTokenFile(const std::string& account) const;

    platform::SecretStore store_;
    platform::Logger log_;
    platform::Duration readTimeout_;
};

}  // namespace tessaline::desktop
