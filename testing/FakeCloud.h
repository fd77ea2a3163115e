#pragma once

// An in-process stand-in for the cloud service: a real HTTP server on
// 127.0.0.1 (ephemeral port, own thread) that answers the functions API the
// client speaks, keeps a log of every request it received, and plays scripted
// replies before its normal handling.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/HttpSession.h"
#include "platform/http/UrlEncoding.h"
#include "platform/json/Json.h"

namespace tessaline::testing {

// One reply played instead of the normal handling of a request.
struct CannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Waited before answering (or before dropping).
    std::chrono::milliseconds delay{0};
    // Close the connection without sending a byte of reply.
    bool dropConnection = false;
    // Announce the whole body but close the connection after this many bytes.
    std::optional<std::size_t> cutAfterBytes;

    static CannedReply json(int status, const platform::Json& body);
    static CannedReply text(int status, std::string body, std::string contentType = "text/plain");
    static CannedReply dropped(std::chrono::milliseconds delay = {});
    static CannedReply truncated(int status, std::string body, std::size_t bytesSent);
    static CannedReply delayed(std::chrono::milliseconds delay, int status = 200,
                               const platform::Json& body = platform::Json::object());
};

struct RecordedRequest {
    std::string method;
    // As sent, without the query: "/functions/v1/attachment-url/AB12...".
    std::string path;
    // The part below "/functions/v1/" ("sync-state", "attachment-url/AB12..."),
    // or the whole path for anything else (signed downloads).
    std::string endpoint;
    // Exactly as sent, without "?"; empty when there was none.
    std::string rawQuery;
    bool hadQuery = false;
    std::vector<platform::QueryItem> query;
    // Header names as the server received them (order across names is not kept).
    std::vector<platform::HttpHeader> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
    std::vector<std::string> queryNames() const;
    platform::Json json() const;  // the body parsed as JSON
};

class FakeCloud {
  public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;
    // baseURL() + "/functions/v1", what the client is built on.
    std::string functionsURL() const;

    // Stops answering; the destructor calls it. Requests in flight are cut short.
    void stop();

    // ---- scripted replies ----

    // Queues a reply for the endpoint named by its first path segment below
    // the functions path ("sync-state", "attachment-url", "upload-attachment",
    // ...) or "signed-download"; queued replies are played first in, first out,
    // before the normal handling, and before the token check.
    void script(const std::string& endpoint, CannedReply reply);
    std::size_t pendingScripts(const std::string& endpoint) const;

    // ---- request log ----

    std::vector<RecordedRequest> requests() const;
    // Requests whose endpoint key (as for script) is the given one.
    std::vector<RecordedRequest> requests(const std::string& endpoint) const;
    void clearRequests();

    // ---- tokens ----

    // When set, a functions request without "Authorization: Bearer <token>"
    // gets 401 {"error":"Invalid token"}. Unset (the default) accepts any.
    void requireToken(std::optional<std::string> token);

    // The endpoint key of a path, as script() takes it.
    static std::string endpointKey(std::string_view endpoint);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::testing
