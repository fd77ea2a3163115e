/*
 * Plays a sign-in server for tests, covering the PKCE code flow and token refresh. A request to
 * authorize stores the caller's challenge under a new code and redirects with that code; a request
 * to token redeems a code or a refresh token, each usable once, for a new token pair. Access
 * tokens are kept with their expiry, which is compared with the clock whenever an Authorization
 * value is checked. Codes and pairs draw on one counter, and all of them are also recorded in one
 * list as they are issued.
 */
#include "testing/FakeAuth.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <chrono>

#include "platform/http/URLEncoding.h"
#include "platform/json/Json.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::testsupport {
namespace {

CannedReply jsonError(int status, const std::string& error, const std::string& description) {
    return CannedReply::json(status, {{"error", error}, {"error_description", description}});
}

CannedReply redirectTo(std::string location) {
    CannedReply reply = CannedReply::text(302, "");
    reply.headers.push_back({"Location", std::move(location)});
    return reply;
}

// The S256 transform of PKCE: SHA-256 of the verifier as base64url without padding.
std::string s256(const std::string& verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating NUL, so 45
    // bytes must fit. Dropping the one '=' below leaves 43.
    std::string text(48, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest.data(),
                                 static_cast<int>(digest.size()));
    text.resize(static_cast<std::size_t>(length));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

std::string randomPart() {
    return platform::Uuid::random().lower();
}

}  // namespace

FakeAuth::FakeAuth() : clock(platform::systemClock()) {}

CannedReply FakeAuth::handle(const RecordedRequest& request) {
    if (request.path == "/auth/v1/authorize" && request.method == "GET")
        return authorize(request);
    if (request.path == "/auth/v1/token" && request.method == "POST")
        return token(request);
    // A known path with the wrong method also ends here.
    return jsonError(404, "not_found", "No such sign-in endpoint");
}

CannedReply FakeAuth::authorize(const RecordedRequest& request) {
    std::optional<std::string> redirect = request.queryValue("redirect_to");
    std::optional<std::string> challenge = request.queryValue("code_challenge");
    // Failures here are answered directly with 400 and not by redirect, as the target itself may
    // be what is missing. An absent method compares unequal to "S256" and is refused too.
    if (!redirect || redirect->empty() || !challenge || challenge->empty() ||
        request.queryValue("code_challenge_method") != "S256") {
        return jsonError(400, "invalid_request", "redirect_to and an S256 challenge are required");
    }
    // A target that already has a query is extended: "cb?x=1" becomes "cb?x=1&code=...".
    char separator = redirect->find('?') == std::string::npos ? '?' : '&';
    // Decided before a code is made, so a refused sign-in leaves the counter and the stored codes
    // unchanged.
    if (authorizeError) {
        return redirectTo(*redirect + separator +
                          "error=" + platform::percentEncodeComponent(*authorizeError) +
                          "&error_description=Sign-in+refused");
    }
    std::string code = "fake-code-" + std::to_string(++serial_) + "-" + randomPart();
    codes_[code] = *challenge;
    issued_.push_back(code);
    return redirectTo(*redirect + separator + "code=" + platform::percentEncodeComponent(code));
}

CannedReply FakeAuth::token(const RecordedRequest& request) {
    // The key must arrive in both headers; either one alone gives 401.
    if (request.header("apikey") != anonKey ||
        request.header("Authorization") != "Bearer " + anonKey) {
        return jsonError(401, "invalid_api_key", "Invalid API key");
    }
    // Exact comparison: a content type with a charset parameter is refused.
    if (request.header("Content-Type") != "application/json" ||
        request.header("X-Client-Info") != "tessaline/1.0") {
        return jsonError(400, "invalid_request", "Unexpected headers");
    }
    platform::Json body;
    try {
        body = request.json();
    } catch (const std::exception&) {
        return jsonError(400, "invalid_request", "The body is not JSON");
    }
    auto text = [&](const char* key) -> std::string {
        // A body that isn't an object, a missing member and a non-string member all give an empty
        // string, so the lookups below answer with invalid_grant instead of throwing.
        auto member = body.is_object() ? body.find(key) : body.end();
        return member != body.end() && member->is_string() ? member->get<std::string>() : "";
    };
    std::optional<std::string> grantType = request.queryValue("grant_type");
    if (grantType == "pkce") {
        auto code = codes_.find(text("auth_code"));
        if (code == codes_.end())
            return jsonError(400, "invalid_grant", "Unknown or used code");
        // Copied first, because erasing the entry destroys the string it holds.
        std::string challenge = code->second;
        codes_.erase(code);  // one use, whatever the outcome
        if (s256(text("code_verifier")) != challenge)
            return jsonError(400, "invalid_grant", "The verifier does not match the challenge");
        return grant();
    }
    if (grantType == "refresh_token") {
        auto token = refreshTokens_.find(text("refresh_token"));
        if (token == refreshTokens_.end())
            return jsonError(400, "invalid_grant",
                             "Invalid Refresh Token: Refresh Token Not Found");
        // Refreshing rotates the token: the old one is gone before the new pair exists, so
        // presenting it again gives 400.
        refreshTokens_.erase(token);
        return grant();
    }
    return jsonError(400, "unsupported_grant_type", "Unsupported grant type");
}

// Reports the same lifetime that issue() uses for the stored expiry, so client and server agree on
// when the token ends.
CannedReply FakeAuth::grant() {
    FakeCloud::TokenPair pair = issue();
    platform::Json reply = {{"access_token", pair.accessToken},
                            {"refresh_token", pair.refreshToken},
                            {"expires_in", tokenLifetime},
                            {"token_type", "bearer"}};
    return CannedReply::json(200, reply);
}

FakeCloud::TokenPair FakeAuth::issue() {
    std::string serial = std::to_string(++serial_);
    FakeCloud::TokenPair pair{"fake-access-" + serial + "-" + randomPart(),
                              "fake-refresh-" + serial + "-" + randomPart()};
    // The expiry is fixed at issue; a later change of tokenLifetime affects new tokens only.
    accessTokens_[pair.accessToken] = clock->now() + std::chrono::seconds(tokenLifetime);
    refreshTokens_.insert(pair.refreshToken);
    issued_.push_back(pair.accessToken);
    issued_.push_back(pair.refreshToken);
    return pair;
}

// Takes either kind of token, as erasing an absent key does nothing. The record of issued values
// keeps it.
void FakeAuth::revoke(const std::string& token) {
    accessTokens_.erase(token);
    refreshTokens_.erase(token);
}

// Refresh tokens are left alone, so a client can still exchange one for a new pair.
void FakeAuth::revokeAccessTokens() {
    // Expired rather than forgotten: with no token issued, any would pass.
    for (auto& [token, expiry] : accessTokens_)
        expiry = platform::Instant::min();
}

bool FakeAuth::accepts(const std::optional<std::string>& authorization) const {
    if (!authorization || !authorization->starts_with("Bearer "))
        return false;
    // Skips the seven characters of "Bearer ".
    auto token = accessTokens_.find(authorization->substr(7));
    // Strictly before: a token is already refused at the exact moment of its expiry.
    return token != accessTokens_.end() && clock->now() < token->second;
}

}  // namespace tessaline::testsupport
