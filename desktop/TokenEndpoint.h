#pragma once

// The two requests to the backend's token endpoint: trading a sign-in code
// (with its PKCE verifier) for tokens, and renewing them with a refresh token.
// Neither retries or holds state; the sign-in manager records failures in its
// own state.

#include <string>
#include <vector>

#include "desktop/Redaction.h"
#include "desktop/TokenResponse.h"
#include "platform/http/HttpSession.h"
#include "platform/log/Log.h"

namespace tessaline::desktop {

class TokenEndpoint {
  public:
    TokenEndpoint(std::string supabaseURL, std::string anonKey, platform::Logger log);

    // Throws AuthError::tokenExchangeFailed for any status but 200,
    // platform::HttpTransportError when no reply came, and the decoder's
    // error for a 200 that is not a complete TokenResponse.
    TokenResponse exchangeCodeForToken(const std::string& code, const std::string& verifier) const;

    // As the exchange, with AuthError::tokenRefreshFailed.
    TokenResponse performTokenRefresh(const std::string& refreshToken) const;

    // "<backend>/auth/v1/token?grant_type=<grantType>"
    std::string tokenURL(const std::string& grantType) const;

  private:
    platform::HttpResponse send(const std::string& grantType, const std::string& body) const;
    // A reply body as it may be printed: secrets cut, then its first 200
    // characters.
    std::string printable(const std::string& body, std::vector<Secret> sent) const;

    std::string supabaseURL_;
    std::string anonKey_;
    platform::Logger log_;
    platform::HttpSession session_;
};

}  // namespace tessaline::desktop
