/*
 * Builds and sends the two POST requests that yield tokens, and turns each outcome into a
 * TokenResponse or an exception. Both go through send, which adds the headers and the timeout; a
 * 200 is decoded, and any other status ends in an AuthError. A refusal's body is logged only when
 * it is valid UTF-8, and only after printable has hidden the secrets in it.
 */
#include "desktop/TokenEndpoint.h"

#include <chrono>

#include "desktop/AuthError.h"
#include "desktop/Redaction.h"
#include "platform/http/URLEncoding.h"
#include "platform/json/Json.h"
#include "platform/text/Unicode.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRequestTimeout = 60s;

}  // namespace

// With redirects off, a 3xx reply comes back as it is and ends in an AuthError like any other
// status but 200.
TokenEndpoint::TokenEndpoint(std::string supabaseURL, std::string anonKey, platform::Logger log)
    : supabaseURL_(std::move(supabaseURL)),
      anonKey_(std::move(anonKey)),
      log_(std::move(log)),
      // No byte for as long as the request may take is not a reason to give
      // up earlier than the request's own limit.
      session_(platform::HttpSessionOptions{
          .timeouts = {.request = kRequestTimeout, .idle = kRequestTimeout, .resource = 300s},
          .followRedirects = false}) {}

std::string TokenEndpoint::tokenURL(const std::string& grantType) const {
    return platform::appendPath(supabaseURL_, "auth/v1/token") + "?" +
           platform::encodeQuery({{"grant_type", grantType}});
}

platform::HttpResponse TokenEndpoint::send(const std::string& grantType,
                                           const std::string& body) const {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = tokenURL(grantType);
    request.headers = {
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer " + anonKey_},
        {"apikey", anonKey_},
        {"X-Client-Info", "tessaline/1.0"},
    };
    request.body = body;
    request.timeout = kRequestTimeout;
    return session_.send(request);
}

// Gathers the secrets found under the body's own keys, those just sent (a server may echo them
// under any key) and the anonymous key, which is hidden whole.
std::string TokenEndpoint::printable(const std::string& body, std::vector<Secret> sent) const {
    std::vector<Secret> secrets = secretsInJSON(body);
    secrets.insert(secrets.end(), sent.begin(), sent.end());
    secrets.push_back({anonKey_, false});
    // Hiding comes before cutting: a secret cut off at character 200 would no longer match its
    // full value, and its first part would be printed.
    return firstCharacters(hideSecrets(body, std::move(secrets)), 200);
}

TokenResponse TokenEndpoint::exchangeCodeForToken(const std::string& code,
                                                  const std::string& verifier) const {
    log_("Exchanging code for token...");
    log_("Token exchange URL: " + tokenURL("pkce"));
    platform::Json body = {{"auth_code", code}, {"code_verifier", verifier}};
    platform::HttpResponse response = send("pkce", platform::dumpJson(body));
    // A status of 0 or less means no HTTP reply and becomes -1, in the log and in the error alike.
    std::int64_t status = response.statusCode > 0 ? response.statusCode : -1;
    log_("Token exchange response: HTTP " + std::to_string(status));
    if (status == 200)
        return TokenResponse::decode(response.body);
    // A refusal's body says why; a success's body holds nothing but tokens.
    if (platform::isValidUtf8(response.body)) {
        // The code may show its first 10 characters, the verifier none.
        log_("Token exchange response body: " +
             printable(response.body, {{code, true}, {verifier, false}}));
    }
    throw AuthError(AuthError::Kind::tokenExchangeFailed, status);
}

TokenResponse TokenEndpoint::performTokenRefresh(const std::string& refreshToken) const {
    log_("performTokenRefresh: starting...");
    platform::Json body = {{"refresh_token", refreshToken}};
    platform::HttpResponse response = send("refresh_token", platform::dumpJson(body));
    // Kept apart from a refusal, since there is no status or body to log.
    if (response.statusCode <= 0) {
        log_("performTokenRefresh: no HTTP response");
        throw AuthError(AuthError::Kind::tokenRefreshFailed, -1);
    }
    if (response.statusCode == 200) {
        log_("performTokenRefresh: SUCCESS");
        return TokenResponse::decode(response.body);
    }
    // An empty body is valid text and prints as nothing after the dash; "(no body)" stands for
    // bytes that are not UTF-8.
    std::string text = platform::isValidUtf8(response.body)
                           ? printable(response.body, {{refreshToken, false}})
                           : "(no body)";
    log_("performTokenRefresh: FAILED HTTP " + std::to_string(response.statusCode) + " \u2014 " +
         text);
    throw AuthError(AuthError::Kind::tokenRefreshFailed, response.statusCode);
}

}  // namespace tessaline::desktop
