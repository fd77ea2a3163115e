#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/APIDateCoding.h"
#include "api/APIError.h"
#include "platform/http/HttpSession.h"
#include "platform/http/URLEncoding.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"

namespace tessaline::api {

// The authenticated client of the service's functions API. Thread-safe: the
// token and the refresh hook are guarded by a mutex that is never held while
// a request or the hook runs, so requests from several threads interleave.
class APIClient {
  public:
    // Given the token the refused request carried (empty when it carried
    // none), returns a fresh access token or throws; called from the
    // requesting thread. Knowing the refused token lets the hook hand back a
    // token another request has already renewed instead of renewing again.
    // The hook throws APIError::unauthorized when the session is refused (the
    // refresh token turned down, none held); any other failure is a passing
    // one and reaches the caller unchanged.
    using TokenRefreshHandler = std::function<std::string(const std::string& rejectedToken)>;

    struct Options {
        // A request ends after a minute without a byte sent or received, and
        // after five minutes in all: a large sync page or upload on a slow
        // line that keeps moving is not cut off.
        platform::HttpTimeouts timeouts{.request = std::chrono::seconds(300),
                                        .idle = std::chrono::seconds(60),
                                        .resource = std::chrono::seconds(300)};
        // Where the client's log lines go, each with its "[APIClient] " prefix.
        platform::Logger log = platform::Logger().to(platform::standardOutputLogSink());
    };

    // baseURL is the functions endpoint (the backend URL with "functions/v1").
    explicit APIClient(std::string baseURL);
    APIClient(std::string baseURL, Options options);
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    const std::string& baseURL() const { return baseURL_; }

    void setAccessToken(std::string token);
    void clearAccessToken();
    std::optional<std::string> accessToken() const;
    void setTokenRefreshHandler(TokenRefreshHandler handler);

    // Each returns the reply whatever its status; only a 401 is acted on (one
    // refresh and one retry). Transport failures throw
    // platform::HttpTransportError, encoding failures platform::EncodingError
    // (nothing is sent), a refused refresh APIError::unauthorized, a refresh
    // that failed for a passing reason the hook's own error.
    platform::HttpResponse get(std::string_view path,
                               const std::vector<platform::QueryItem>& query = {});
    platform::HttpResponse post(std::string_view path, const platform::Json& body);
    platform::HttpResponse put(std::string_view path, const platform::Json& body);
    platform::HttpResponse delete_(std::string_view path,
                                   const std::vector<platform::QueryItem>& query = {});
    platform::HttpResponse postRaw(std::string_view path, std::string body,
                                   const std::string& contentType);

    // Any value with toJson(const DateCoding&), encoded with the client's date rule.
    template <typename T>
    platform::HttpResponse post(std::string_view path, const T& value) {
        return post(path, value.toJson(encoder()));
    }
    template <typename T>
    platform::HttpResponse put(std::string_view path, const T& value) {
        return put(path, value.toJson(encoder()));
    }

    // The APIError that describes an unsuccessful reply; never fails.
    APIError mapError(std::string_view body, std::int64_t statusCode) const;
    // Throws mapError of the reply unless its status is 200-299.
    void validate(const platform::HttpResponse& response) const;

    // The reply rule of every endpoint: a 2xx body decoded as T with the
    // client's date rule (decoding errors propagate), else mapError.
    template <typename T>
    T decodeReply(const platform::HttpResponse& response) const {
        validate(response);
        return T::decode(platform::ObjectReader(platform::parseJson(response.body), decoder()));
    }

    platform::HttpResponse perform(platform::HttpRequest request);

    const platform::DateCoding& decoder() const { return apiDateCoding(); }
    const platform::DateCoding& encoder() const { return apiDateCoding(); }

  private:
    platform::HttpRequest makeRequest(std::string method, std::string_view path,
                                      const std::vector<platform::QueryItem>& query) const;
    platform::HttpResponse sendJson(std::string method, std::string_view path,
                                    const platform::Json& body);

    const std::string baseURL_;
    const platform::HttpSession session_;
    const platform::Logger log_;

    mutable std::mutex mutex_;
    std::optional<std::string> accessToken_;
    TokenRefreshHandler tokenRefreshHandler_;
};

// The first 10 characters of a token and "...": all of a token that may be
// printed.
std::string redactedToken(std::string_view token);

}  // namespace tessaline::api
