#pragma once

// A blocking HTTP/1.1 client over libcurl. A session sends exactly the headers
// a request lists (libcurl's own Accept, Expect and form Content-Type are
// suppressed), so what goes on the wire is the caller's choice alone.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/ErrorDescription.h"

namespace tessaline::platform {

struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order.
    std::vector<HttpHeader> headers;
    std::string body;
    // Limit for the whole exchange; absent takes the session's; zero is none.
    std::optional<std::chrono::milliseconds> timeout;
    // A longer reply body ends the exchange as soon as it is known to be
    // longer (HttpResponse::bodyTooLarge) instead of being read whole; zero
    // is no limit. Not for download().
    std::size_t maximumBodyBytes = 0;
    // Asked to stop (the program quits): the exchange ends within about a
    // second with HttpTransportError (Kind::other, "cancelled").
    std::stop_token stop;
};

struct HttpResponse {
    long statusCode = 0;
    std::vector<HttpHeader> headers;
    std::string body;
    // The body was longer than the request's maximumBodyBytes: `body` holds
    // at most that many of its first bytes, the rest was never read.
    bool bodyTooLarge = false;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpTimeouts {
    // The whole exchange of one request, unless the request names its own;
    // zero means none.
    std::chrono::milliseconds request{60'000};
    // No byte sent or received for this long ends the exchange; also bounds
    // the time to connect.
    std::chrono::milliseconds idle{30'000};
    // Upper bound on any one exchange, whatever the request asks for; zero
    // means none.
    std::chrono::milliseconds resource{300'000};
};

struct HttpSessionOptions {
    HttpTimeouts timeouts;
    bool followRedirects = false;
};

// The exchange did not produce an HTTP reply: distinct from any status code.
class HttpTransportError : public std::runtime_error, public DescribedError {
  public:
    enum class Kind { timedOut, cannotConnect, connectionLost, badURL, tooManyRedirects, other };

    HttpTransportError(Kind kind, int curlCode, const std::string& detail);

    Kind kind() const { return kind_; }
    int curlCode() const { return curlCode_; }

    // One sentence per kind; curl's detail stays in what().
    std::string errorDescription() const override;

  private:
    Kind kind_;
    int curlCode_;
};

class HttpSession {
  public:
    explicit HttpSession(HttpSessionOptions options = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const HttpSessionOptions& options() const { return options_; }

    // One process-wide session with general-purpose settings (no overall
    // request limit, 60 s without data, redirects followed), for fetches such
    // as signed URLs that must not inherit any client's settings.
    static const HttpSession& shared();

    // Safe to call from several threads at once. Throws HttpTransportError when
    // no reply arrives; every status, 4xx and 5xx included, is a reply.
    HttpResponse send(const HttpRequest& request) const;

    // Like send, but a 2xx body streams into an AtomicFile beside the
    // destination (parent folders are created) and replaces the destination,
    // flushed, only once complete; a failure of any kind leaves no partial
    // file. Other statuses write nothing and return their body. File-system
    // failures throw std::filesystem::filesystem_error.
    HttpResponse download(const HttpRequest& request,
                          const std::filesystem::path& destination) const;

  private:
    struct Shared;

    HttpSessionOptions options_;
    std::unique_ptr<Shared> shared_;
};

}  // namespace tessaline::platform
