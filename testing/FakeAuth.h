#pragma once

// The sign-in half of FakeCloud: the authorize page (which mints a one-use
// code bound to the PKCE challenge and redirects to the loopback listener)
// and the token endpoint (code exchange and rotating refresh tokens). Not
// thread-safe; FakeCloud serialises calls.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/time/Clock.h"
#include "testing/FakeCloud.h"

namespace tessaline::testsupport {

class FakeAuth {
  public:
    FakeAuth();

    // GET /auth/v1/authorize and POST /auth/v1/token.
    CannedReply handle(const RecordedRequest& request);

    // Whether an Authorization header value carries an issued access token
    // that has neither expired nor been revoked.
    bool accepts(const std::optional<std::string>& authorization) const;
    bool hasIssuedTokens() const { return !accessTokens_.empty(); }

    FakeCloud::TokenPair issue();
    void revoke(const std::string& token);
    // Every access token issued so far stops working; refresh tokens keep working.
    void revokeAccessTokens();
    // Every code, access token and refresh token handed out, in order.
    const std::vector<std::string>& issued() const { return issued_; }

    std::string anonKey = "fake-anon-key-0123456789abcdef";
    std::int64_t tokenLifetime = 3600;
    std::optional<std::string> authorizeError;
    std::shared_ptr<platform::Clock> clock;

  private:
    CannedReply authorize(const RecordedRequest& request);
    CannedReply token(const RecordedRequest& request);
    CannedReply grant();

    std::uint64_t serial_ = 0;
    // One-use codes and the challenge each is bound to.
    std::map<std::string, std::string> codes_;
    // Live refresh tokens; each is rotated out when used.
    std::set<std::string> refreshTokens_;
    // Access tokens and their expiry.
    std::map<std::string, platform::Instant> accessTokens_;
    std::vector<std::string> issued_;
};

}  // namespace tessaline::testsupport
