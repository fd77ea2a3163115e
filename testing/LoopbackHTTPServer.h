#pragma once

// A real HTTP server on 127.0.0.1 (ephemeral port, own thread) for tests: it
// records every request, plays scripted replies first in, first out, and hands
// anything unscripted to a handler of the test's (404 when there is none).
// Scripted replies can stall, drop the connection or cut the body short, so
// clients meet the faults a real network gives them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/HttpSession.h"
#include "platform/http/URLEncoding.h"
#include "platform/json/Json.h"

namespace tessaline::testsupport {

// One reply: scripted, or made by the server's handler.
struct CannedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // Waited before answering (or before dropping); cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // Close the connection without sending a byte of reply.
    bool dropConnection = false;
    // Announce the whole body but close the connection after this many bytes.
    std::optional<std::size_t> cutAfterBytes;
    // The body sent in this many pieces, `pieceGap` apart: a slow reply that
    // keeps making progress.
    std::size_t pieces = 1;
    std::chrono::milliseconds pieceGap{0};
    // Sent besides Content-Type and Content-Length (a redirect's Location).
    std::vector<platform::HttpHeader> headers;
    // When valid, the reply waits until the test releases it, so a test can
    // act while a request is known to be in flight.
    std::shared_future<void> release;
    // The injected fault this reply plays, named in the request log.
    std::string fault;

    static CannedReply json(int status, const platform::Json& body);
    static CannedReply text(int status, std::string body, std::string contentType = "text/plain");
    static CannedReply dropped(std::chrono::milliseconds delay = {});
    static CannedReply truncated(int status, std::string body, std::size_t bytesSent);
    static CannedReply trickled(const platform::Json& body, std::size_t pieces,
                                std::chrono::milliseconds gap);
    static CannedReply delayed(std::chrono::milliseconds delay, int status = 200,
                               const platform::Json& body = platform::Json::object());
};

// One part of a multipart/form-data request, as the server parsed it.
struct MultipartPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    // Percent-decoded, without the query.
    std::string path;
    // The path below the server's endpoint prefix, or the whole path for
    // anything outside it.
    std::string endpoint;
    // Exactly as sent, without "?"; empty when there was none.
    std::string rawQuery;
    bool hadQuery = false;
    std::vector<platform::QueryItem> query;
    // Header names as the server received them (order across names is not kept).
    std::vector<platform::HttpHeader> headers;
    // Empty for multipart/form-data requests: the server hands over only
    // their parsed parts.
    std::string body;
    std::vector<MultipartPart> parts;
    // The fault the reply played (CannedReply::fault); empty for none.
    std::string fault;

    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
    std::vector<std::string> queryNames() const;
    platform::Json json() const;  // the body parsed as JSON
};

class LoopbackHTTPServer {
  public:
    using Handler = std::function<CannedReply(const RecordedRequest&)>;
    // The script key of a request's endpoint; by default the endpoint itself.
    using KeyOf = std::function<std::string(std::string_view endpoint)>;

    struct Options {
        // Stripped from the path to form RecordedRequest::endpoint.
        std::string endpointPrefix = "/";
        KeyOf keyOf;
        Handler handler;
    };

    LoopbackHTTPServer();
    explicit LoopbackHTTPServer(Options options);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    // Stops answering; the destructor calls it. Requests in flight are cut short.
    void stop();

    // Queues a reply for requests whose key is `key`; queued replies are
    // played before the handler.
    void script(const std::string& key, CannedReply reply);
    std::size_t pendingScripts(const std::string& key) const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& key) const;
    void clearRequests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::testsupport
