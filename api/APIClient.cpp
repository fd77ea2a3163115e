/*
 * Builds requests against the functions endpoint, sends them through one session and turns
 * unsuccessful replies into APIError values. The verb methods go through makeRequest, which adds
 * the token held at that moment, and then perform, which on a 401 with a hook installed gets a new
 * token and sends once more. The token and the hook are the shared mutable state; both are copied
 * out under the mutex, so no lock is held during a send or a hook call. A returned reply may still
 * be a failure, so validate or decodeReply has to run before its body is used.
 */
#include "api/APIClient.h"

#include "api/APIErrorResponse.h"

namespace tessaline::api {
namespace {

constexpr const char* kClientInfo = "tessaline/1.0";

// Redirects count as failures: 204 passes, 304 does not.
bool isSuccess(std::int64_t status) {
    return status >= 200 && status <= 299;
}

// A failure's text may quote a token (a refresh service echoing its input);
// only its first characters may reach the log.
std::string withoutToken(std::string text, const std::optional<std::string>& token) {
    // An empty token has to be ruled out here: find matches an empty string at every position, so
    // the loop below would insert the short form without end.
    if (!token || token->empty())
        return text;
    std::string shortForm = redactedToken(*token);
    // The search resumes behind the inserted short form. A token of ten characters or fewer is
    // contained whole in its short form, so resuming at the match itself would find it again
    // forever.
    for (std::size_t at = text.find(*token); at != std::string::npos;
         at = text.find(*token, at + shortForm.size())) {
        text.replace(at, token->size(), shortForm);
    }
    return text;
}

// Overwrites the header in place, or puts one in front when the request was built without a token,
// so that a request from makeRequest is retried with exactly one Authorization header.
void setAuthorization(platform::HttpRequest& request, const std::string& token) {
    std::string value = "Bearer " + token;
    for (auto& header : request.headers) {
        if (header.name == "Authorization") {
            header.value = value;
            return;
        }
    }
    request.headers.insert(request.headers.begin(), {"Authorization", value});
}

// The token a request carried, or empty.
std::string bearerToken(const platform::HttpRequest& request) {
    for (const auto& header : request.headers) {
        // The scheme and its blank are seven characters: "Bearer tok-1" gives "tok-1". Another
        // scheme counts as no token.
        if (header.name == "Authorization" && header.value.starts_with("Bearer "))
            return header.value.substr(7);
    }
    return {};
}

}  // namespace

// substr stops at the end of the text, so a shorter token is kept whole: "short" gives "short...".
std::string redactedToken(std::string_view token) {
    return std::string(token.substr(0, 10)) + "...";
}

APIClient::APIClient(std::string baseURL) : APIClient(std::move(baseURL), Options{}) {}

APIClient::APIClient(std::string baseURL, Options options)
    : baseURL_(std::move(baseURL)),
      session_(platform::HttpSessionOptions{options.timeouts, false}),
      log_(std::move(options.log)) {}

// Affects requests built from now on; one already under way keeps the header it was built with.
void APIClient::setAccessToken(std::string token) {
    std::lock_guard lock(mutex_);
    accessToken_ = std::move(token);
}

void APIClient::clearAccessToken() {
    std::lock_guard lock(mutex_);
    accessToken_.reset();
}

// Returns a copy, so the caller can go on using the token after the lock is released and another
// thread has replaced it.
std::optional<std::string> APIClient::accessToken() const {
    std::lock_guard lock(mutex_);
    return accessToken_;
}

// An empty handler switches the renewal off; perform then hands a 401 back like any other reply.
void APIClient::setTokenRefreshHandler(TokenRefreshHandler handler) {
    std::lock_guard lock(mutex_);
    tokenRefreshHandler_ = std::move(handler);
}

platform::HttpRequest APIClient::makeRequest(std::string method, std::string_view path,
                                             const std::vector<platform::QueryItem>& query) const {
    platform::HttpRequest request;
    request.method = std::move(method);
    request.url = platform::appendPath(baseURL_, path);
    if (!query.empty()) {
        // Appended piece by piece: "?" + a temporary string trips g++ 12's
        // false -Wrestrict at -O3.
        request.url += '?';
        request.url += platform::encodeQuery(query);
    }
    // The token is read once into a local copy, so a clearAccessToken on another thread cannot
    // empty it between the test and the use. With none held the header is left out rather than
    // sent empty.
    if (auto token = accessToken())
        request.headers.push_back({"Authorization", "Bearer " + *token});
    request.headers.push_back({"X-Client-Info", kClientInfo});
    return request;
}

platform::HttpResponse APIClient::get(std::string_view path,
                                      const std::vector<platform::QueryItem>& query) {
    return perform(makeRequest("GET", path, query));
}

platform::HttpResponse APIClient::delete_(std::string_view path,
                                          const std::vector<platform::QueryItem>& query) {
    return perform(makeRequest("DELETE", path, query));
}

platform::HttpResponse APIClient::post(std::string_view path, const platform::Json& body) {
    return sendJson("POST", path, body);
}

platform::HttpResponse APIClient::put(std::string_view path, const platform::Json& body) {
    return sendJson("PUT", path, body);
}

platform::HttpResponse APIClient::sendJson(std::string method, std::string_view path,
                                           const platform::Json& body) {
    // Encoding first: a body that has no JSON text (a NaN) sends nothing.
    std::string encoded = platform::dumpJson(body);
    platform::HttpRequest request = makeRequest(std::move(method), path, {});
    request.body = std::move(encoded);
    request.headers.push_back({"Content-Type", "application/json"});
    return perform(std::move(request));
}

platform::HttpResponse APIClient::postRaw(std::string_view path, std::string body,
                                          const std::string& contentType) {
    platform::HttpRequest request = makeRequest("POST", path, {});
    request.body = std::move(body);
    request.headers.push_back({"Content-Type", contentType});
    return perform(std::move(request));
}

// Takes the request by value because the retry changes its Authorization header and sends the same
// body again. There are at most two sends per call: a second 401 throws instead of asking the hook
// once more.
platform::HttpResponse APIClient::perform(platform::HttpRequest request) {
    platform::HttpResponse response = session_.send(request);
    // Zero or less is no HTTP status, so there is no reply to judge by the rules below.
    if (response.statusCode <= 0)
        throw APIError::invalidResponse();
    if (response.statusCode != 401)
        return response;

    TokenRefreshHandler handler;
    {
        // The hook is copied out and called unlocked. It may well call accessToken or
        // setAccessToken itself, and that would deadlock on this non-recursive mutex if it were
        // still held.
        std::lock_guard lock(mutex_);
        handler = tokenRefreshHandler_;
    }
    if (!handler)
        return response;

    log_("[APIClient] 401 received \u2014 attempting token refresh...");
    std::string newToken;
    try {
        // The refused token is taken from the request, not from accessToken_, which another thread
        // may have replaced since the send.
        newToken = handler(bearerToken(request));
    } catch (const APIError&) {
        // Passes on without a further log line. As with the other two failures, the held token
        // stays as it was, because setAccessToken is reached only when the hook returns.
        throw;
    } catch (const std::exception& failure) {
        // Not a refusal: the renewal did not get through this time (the
        // sign-in service unreachable, the keyring slow), and the session
        // may well be sound. The caller sees a passing failure.
        log_("[APIClient] Token refresh failed: " + withoutToken(failure.what(), accessToken()));
        throw;
    } catch (...) {
        log_("[APIClient] Token refresh failed: unknown error");
        throw;
    }
    // Stored before the retry, so later requests start with the new token even if the retry fails.
    setAccessToken(newToken);
    log_("[APIClient] Token refreshed \u2014 retrying request");
    setAuthorization(request, newToken);
    // Only a refused refresh or a refused new token means the session is
    // gone; the retry meeting a time-out or a dropped connection is as
    // transient as the first request meeting one, and propagates as such.
    platform::HttpResponse retry = session_.send(request);
    if (retry.statusCode <= 0)
        throw APIError::invalidResponse();
    if (retry.statusCode == 401) {
        log_("[APIClient] Retry also returned 401 \u2014 auth is broken");
        // The refused token stays held until setAccessToken or clearAccessToken replaces it.
        throw APIError::unauthorized();
    }
    return retry;
}

APIError APIClient::mapError(std::string_view body, std::int64_t statusCode) const {
    std::optional<APIErrorResponse> response;
    try {
        response =
            APIErrorResponse::decode(platform::ObjectReader(platform::parseJson(body), decoder()));
    } catch (const std::exception&) {
        // A body that cannot be decoded ends here whatever the status, even for a 409 or 426; the
        // error then carries just the status and the raw text.
        return APIError::httpError(statusCode, std::nullopt, std::string(body));
    }
    if (statusCode == 409)
        return APIError::versionConflict(response->currentVersion, response->message);
    // A 426 that does not name the required version falls through to the general error.
    if (statusCode == 426 && response->requiredVersion) {
        return APIError::protocolMismatch(*response->requiredVersion);
    }
    // message wins over error; a reply with only {"error":"Invalid token"} reports "Invalid
    // token".
    return APIError::httpError(statusCode, response->message ? response->message : response->error,
                               std::string(body));
}

void APIClient::validate(const platform::HttpResponse& response) const {
    if (!isSuccess(response.statusCode))
        throw mapError(response.body, response.statusCode);
}

}  // namespace tessaline::api
