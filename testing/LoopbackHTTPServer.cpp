/*
 * Runs an HTTP server on a free loopback port and answers each request from a queue of scripted
 * replies, or from a handler when no script is waiting. A request is recorded and logged first,
 * then its reply is chosen, held back if asked, and sent whole, in pieces, cut short or not at
 * all. Scripts, log and the stop flag share one mutex, which is not held while the handler runs or
 * a reply is sent. Stopping wakes delayed replies before it joins the server thread.
 */
#include "testing/LoopbackHTTPServer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessaline::testsupport {
namespace {

// The four-iterator form of std::equal also compares lengths, so a prefix does not match. The
// casts are needed because tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    // Other socket families have no port, and -1 cannot equal a real one.
    return -1;
}

// The server hands handlers no socket, so the accepted socket is found by its
// pair of ports; shutting it down makes the client see the connection close
// before any byte of reply.
void dropConnection(const httplib::Request& request) {
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and no connection is dropped.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // Fails for descriptors that are not sockets, such as open files; the peer lookup below
        // also rules out the listening socket.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        // A client in the same process holds a socket with the same two ports swapped, so both
        // must match in this order. With the server on 5000 and the client on 41000, only the
        // server's end has 5000 as local port. Shutdown leaves the descriptor open for the library
        // to close.
        if (portOf(local) == request.local_port && portOf(peer) == request.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

}  // namespace

// ---- CannedReply ----

CannedReply CannedReply::json(int status, const platform::Json& body) {
    CannedReply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

CannedReply CannedReply::text(int status, std::string body, std::string contentType) {
    CannedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

// The delay runs before the connection is dropped, so the client first waits and then sees it
// close.
CannedReply CannedReply::dropped(std::chrono::milliseconds delay) {
    CannedReply reply;
    reply.dropConnection = true;
    reply.delay = delay;
    return reply;
}

// Keeps the full body because its size is the length announced to the client. With a 10-byte body
// and bytesSent 4, the header promises 10 bytes and 4 arrive.
CannedReply CannedReply::truncated(int status, std::string body, std::size_t bytesSent) {
    CannedReply reply = text(status, std::move(body), "application/octet-stream");
    reply.cutAfterBytes = bytesSent;
    return reply;
}

CannedReply CannedReply::trickled(const platform::Json& body, std::size_t pieces,
                                  std::chrono::milliseconds gap) {
    CannedReply reply = json(200, body);
    // Zero pieces becomes one, which dispatch sends as an ordinary whole reply.
    reply.pieces = std::max<std::size_t>(pieces, 1);
    reply.pieceGap = gap;
    return reply;
}

CannedReply CannedReply::delayed(std::chrono::milliseconds delay, int status,
                                 const platform::Json& body) {
    CannedReply reply = json(status, body);
    reply.delay = delay;
    return reply;
}

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& header : headers) {
        // Header names compare without case, and the first match wins when a header is repeated.
        if (equalsIgnoringCase(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
    for (const auto& item : query) {
        // Query names are case-sensitive. A name without a value yields an empty string, so
        // nullopt means only that the name is absent.
        if (item.name == name)
            return item.value.value_or("");
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::queryNames() const {
    std::vector<std::string> names;
    for (const auto& item : query)
        names.push_back(item.name);
    return names;
}

platform::Json RecordedRequest::json() const {
    return platform::parseJson(body);
}

// ---- LoopbackHTTPServer ----

struct LoopbackHTTPServer::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    // Signalled once stopped is set, to end the waits in pause.
    std::condition_variable stopping;
    bool stopped = false;
    // Keys are results of keyOf, so a script must be queued under the mapped key, not under the
    // raw endpoint.
    std::map<std::string, std::deque<CannedReply>> scripts;
    std::vector<RecordedRequest> log;
    // Bumped by clearRequests, so a reply never names its fault on another
    // request's entry.
    std::uint64_t logGeneration = 0;

    std::string keyOf(std::string_view endpoint) const {
        return options.keyOf ? options.keyOf(endpoint) : std::string(endpoint);
    }
    RecordedRequest record(const httplib::Request& request) const;
    void dispatch(const httplib::Request& request, httplib::Response& response);

    // Waits, but gives up at once when the server stops.
    void pause(std::chrono::milliseconds delay) {
        // The wait releases the mutex, so other requests go on meanwhile. Testing stopped guards
        // against spurious wake-ups and returns at once if the server had already stopped.
        std::unique_lock lock(mutex);
        stopping.wait_for(lock, delay, [&] { return stopped; });
    }
};

// Splits the raw target into path, query and endpoint. With the prefix "/api/", the target
// "/api/members?x=1" gives the path "/api/members", the raw query "x=1" and the endpoint
// "members".
RecordedRequest LoopbackHTTPServer::Impl::record(const httplib::Request& request) const {
    RecordedRequest record;
    record.method = request.method;
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    // Splitting comes before decoding, so an encoded question mark in the path is not taken for
    // the start of the query. Without a question mark, substr takes the whole target.
    record.path = platform::percentDecode(target.substr(0, question));
    if (question != std::string_view::npos) {
        // Tells "/a?" from "/a", which both have an empty raw query.
        record.hadQuery = true;
        record.rawQuery = std::string(target.substr(question + 1));
        record.query = platform::decodeQuery(record.rawQuery);
    }
    const std::string& prefix = options.endpointPrefix;
    record.endpoint = prefix != "/" && record.path.starts_with(prefix)
                          ? record.path.substr(prefix.size())
                          : record.path;
    for (const auto& [name, value] : request.headers) {
        // The server adds these itself; they were not on the wire.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        record.headers.push_back({name, value});
    }
    record.body = request.body;
    for (const auto& [name, part] : request.files) {
        record.parts.push_back({part.name, part.filename, part.content_type, part.content});
    }
    return record;
}

void LoopbackHTTPServer::Impl::dispatch(const httplib::Request& request,
                                        httplib::Response& response) {
    RecordedRequest recorded = record(request);
    std::optional<CannedReply> reply;
    std::size_t logIndex = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex);
        // Logging the request and taking its script happen under one lock, so concurrent requests
        // get their scripts in the order in which they appear in the log.
        logIndex = log.size();
        generation = logGeneration;
        log.push_back(recorded);
        auto queue = scripts.find(keyOf(recorded.endpoint));
        if (queue != scripts.end() && !queue->second.empty()) {
            reply = std::move(queue->second.front());
            queue->second.pop_front();
        }
    }
    // Runs without the mutex, so a handler may call back into the server's log and scripts.
    // Requests can overlap, so the handler has to guard its own state.
    if (!reply) {
        reply = options.handler ? options.handler(recorded)
                                : CannedReply::text(404, "no handler for " + recorded.path);
    }
    if (!reply->fault.empty()) {
        std::lock_guard lock(mutex);
        // After a clear, logIndex may also lie beyond the end of the log.
        if (generation == logGeneration)
            log[logIndex].fault = reply->fault;
    }

    // Stopping does not end this wait, so whoever holds the other side of release must fulfil it
    // before stop can finish.
    if (reply->release.valid())
        reply->release.wait();
    // The handler has already run by now, so its effects are visible while the client is still
    // waiting.
    if (reply->delay.count() > 0)
        pause(reply->delay);
    if (reply->dropConnection) {
        dropConnection(request);
        return;
    }
    response.status = reply->status;
    for (const auto& header : reply->headers)
        response.set_header(header.name, header.value);
    if (reply->cutAfterBytes) {
        // The library calls the provider after dispatch has returned and reply is gone, so the
        // body needs shared ownership.
        auto body = std::make_shared<std::string>(std::move(reply->body));
        std::size_t cut = std::min(*reply->cutAfterBytes, body->size());
        response.set_content_provider(
            body->size(), reply->contentType.c_str(),
            [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset < cut)
                    sink.write(body->data() + offset, cut - offset);
                return false;  // ends the connection short of the announced length
            });
        return;
    }
    if (reply->pieces > 1) {
        auto body = std::make_shared<std::string>(std::move(reply->body));
        // Rounds up so that the pieces cover the whole body: 10 bytes in 3 pieces gives (10 + 2) /
        // 3 = 4, sent as 4, 4 and 2. A body with fewer bytes than pieces goes out one byte at a
        // time.
        const std::size_t piece = (body->size() + reply->pieces - 1) / reply->pieces;
        response.set_content_provider(
            body->size(), reply->contentType.c_str(),
            [this, body, piece, gap = reply->pieceGap](std::size_t offset, std::size_t,
                                                       httplib::DataSink& sink) {
                // The gap comes between pieces, not before the first, and stopping the server cuts
                // it short.
                if (offset > 0)
                    pause(gap);
                return sink.write(body->data() + offset, std::min(piece, body->size() - offset));
            });
        return;
    }
    response.set_content(reply->body, reply->contentType.c_str());
}

LoopbackHTTPServer::LoopbackHTTPServer() : LoopbackHTTPServer(Options{}) {}

LoopbackHTTPServer::LoopbackHTTPServer(Options options) : impl_(std::make_unique<Impl>()) {
    // The handler and the thread keep this reference; it stays valid because Impl lives on the
    // heap until the destructor has stopped the server.
    Impl& impl = *impl_;
    impl.options = std::move(options);
    auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.dispatch(request, response);
    };
    impl.server.Get(".*", handler);
    impl.server.Post(".*", handler);
    impl.server.Put(".*", handler);
    impl.server.Delete(".*", handler);
    // One request per connection: no reply ever depends on whether the client
    // reused a connection, and stopping never waits on an idle keep-alive.
    impl.server.set_keep_alive_max_count(1);
    impl.server.set_payload_max_length(256 * 1024 * 1024);
    // Binding here, before the thread starts, makes the port known to the caller, and a failure
    // can throw while there is no thread to join.
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0)
        throw std::runtime_error("LoopbackHTTPServer: cannot bind a port on 127.0.0.1");
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // Returns only once the server is running, so a client can connect at once and an early stop
    // finds a server to stop.
    while (!impl.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    stop();
}

// Repeated calls return early, so the destructor may follow an explicit stop. The flag is set
// under the mutex so that a reply about to wait cannot miss it, and the waiters are woken before
// the join, which would otherwise last as long as the longest delay.
void LoopbackHTTPServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped)
            return;
        impl_->stopped = true;
    }
    impl_->stopping.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

int LoopbackHTTPServer::port() const {
    return impl_->port;
}

std::string LoopbackHTTPServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void LoopbackHTTPServer::script(const std::string& key, CannedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[key].push_back(std::move(reply));
}

std::size_t LoopbackHTTPServer::pendingScripts(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    auto queue = impl_->scripts.find(key);
    // A key whose replies have all been used keeps an empty queue, which counts 0 just like a key
    // never scripted.
    return queue == impl_->scripts.end() ? 0 : queue->second.size();
}

std::vector<RecordedRequest> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy, so the caller's list stays fixed while further requests arrive.
    return impl_->log;
}

std::vector<RecordedRequest> LoopbackHTTPServer::requests(const std::string& key) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& request : impl_->log) {
        // The key is worked out again from the stored endpoint, with the same mapping that
        // dispatch uses to find scripts.
        if (impl_->keyOf(request.endpoint) == key)
            matching.push_back(request);
    }
    return matching;
}

void LoopbackHTTPServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    // Changes together with the clear under one lock, so a request still in progress can tell that
    // its index is out of date.
    ++impl_->logGeneration;
}

}  // namespace tessaline::testsupport
