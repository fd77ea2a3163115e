#include "testing/FakeCloud.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/FakeAuth.h"
#include "testing/FakeCloudState.h"

namespace tessaline::testing {
namespace {

constexpr std::string_view kFunctionsPrefix = "/functions/v1/";
constexpr std::string_view kSignedPrefix = "/storage/v1/object/sign/";
constexpr std::string_view kAuthPrefix = "/auth/v1/";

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
    return -1;
}

// The server hands handlers no socket, so the accepted socket is found by its
// pair of ports; shutting it down makes the client see the connection close
// before any byte of reply.
void dropConnection(const httplib::Request& request) {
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
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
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

CannedReply CannedReply::dropped(std::chrono::milliseconds delay) {
    CannedReply reply;
    reply.dropConnection = true;
    reply.delay = delay;
    return reply;
}

CannedReply CannedReply::truncated(int status, std::string body, std::size_t bytesSent) {
    CannedReply reply = text(status, std::move(body), "application/octet-stream");
    reply.cutAfterBytes = bytesSent;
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
        if (equalsIgnoringCase(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::queryValue(std::string_view name) const {
    for (const auto& item : query) {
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

// ---- FakeCloud ----

struct FakeCloud::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::map<std::string, std::deque<CannedReply>> scripts;
    std::vector<RecordedRequest> log;
    std::optional<std::string> requiredToken;
    FakeCloudState state;
    FakeAuth auth;

    void dispatch(const httplib::Request& request, httplib::Response& response);
    FakeReply handle(const RecordedRequest& request);

    // Waits, but gives up at once when the server stops.
    void pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        stopping.wait_for(lock, delay, [&] { return stopped; });
    }
};

std::string FakeCloud::endpointKey(std::string_view endpoint) {
    if (endpoint.starts_with(kSignedPrefix))
        return "signed-download";
    if (endpoint.starts_with(kAuthPrefix))
        return std::string(endpoint.substr(kAuthPrefix.size()));
    if (endpoint.starts_with("/"))
        return std::string(endpoint);
    return std::string(endpoint.substr(0, endpoint.find('/')));
}

void FakeCloud::Impl::dispatch(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    record.path = platform::percentDecode(target.substr(0, question));
    if (question != std::string_view::npos) {
        record.hadQuery = true;
        record.rawQuery = std::string(target.substr(question + 1));
        record.query = platform::decodeQuery(record.rawQuery);
    }
    record.endpoint = record.path.starts_with(kFunctionsPrefix)
                          ? record.path.substr(kFunctionsPrefix.size())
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

    std::optional<CannedReply> canned;
    {
        std::lock_guard lock(mutex);
        log.push_back(record);
        auto queue = scripts.find(endpointKey(record.endpoint));
        if (queue != scripts.end() && !queue->second.empty()) {
            canned = std::move(queue->second.front());
            queue->second.pop_front();
        }
    }

    if (canned) {
        if (canned->release.valid())
            canned->release.wait();
        if (canned->delay.count() > 0)
            pause(canned->delay);
        if (canned->dropConnection) {
            dropConnection(request);
            return;
        }
        response.status = canned->status;
        if (canned->cutAfterBytes) {
            auto body = std::make_shared<std::string>(std::move(canned->body));
            std::size_t cut = std::min(*canned->cutAfterBytes, body->size());
            response.set_content_provider(
                body->size(), canned->contentType.c_str(),
                [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset < cut)
                        sink.write(body->data() + offset, cut - offset);
                    return false;  // ends the connection short of the announced length
                });
            return;
        }
        response.set_content(canned->body, canned->contentType.c_str());
        return;
    }

    FakeReply reply = handle(record);
    response.status = reply.status;
    if (!reply.location.empty())
        response.set_header("Location", reply.location);
    response.set_content(reply.body, reply.contentType.c_str());
}

FakeReply FakeCloud::Impl::handle(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    if (request.path.starts_with(kAuthPrefix))
        return auth.handle(request);
    if (request.path.starts_with(kFunctionsPrefix)) {
        std::optional<std::string> authorization = request.header("Authorization");
        bool accepted = requiredToken ? authorization == "Bearer " + *requiredToken
                                      : !auth.hasIssuedTokens();
        if (!accepted && !auth.accepts(authorization))
            return {401, R"({"error":"Invalid token"})"};
    }
    return state.handle(request, "http://127.0.0.1:" + std::to_string(port));
}

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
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
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0)
        throw std::runtime_error("FakeCloud: cannot bind a port on 127.0.0.1");
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    while (!impl.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCloud::~FakeCloud() {
    stop();
}

void FakeCloud::stop() {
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

int FakeCloud::port() const {
    return impl_->port;
}

std::string FakeCloud::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeCloud::functionsURL() const {
    return baseURL() + "/functions/v1";
}

void FakeCloud::script(const std::string& endpoint, CannedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[endpoint].push_back(std::move(reply));
}

std::size_t FakeCloud::pendingScripts(const std::string& endpoint) const {
    std::lock_guard lock(impl_->mutex);
    auto queue = impl_->scripts.find(endpoint);
    return queue == impl_->scripts.end() ? 0 : queue->second.size();
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> FakeCloud::requests(const std::string& endpoint) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> matching;
    for (const auto& request : impl_->log) {
        if (endpointKey(request.endpoint) == endpoint)
            matching.push_back(request);
    }
    return matching;
}

void FakeCloud::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

void FakeCloud::requireToken(std::optional<std::string> token) {
    std::lock_guard lock(impl_->mutex);
    impl_->requiredToken = std::move(token);
}

// ---- sign-in ----

std::string FakeCloud::anonKey() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->auth.anonKey;
}

void FakeCloud::setTokenLifetime(std::int64_t seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.tokenLifetime = seconds;
}

void FakeCloud::setClock(std::shared_ptr<platform::Clock> clock) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.clock = std::move(clock);
}

void FakeCloud::setAuthorizeError(std::optional<std::string> error) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.authorizeError = std::move(error);
}

FakeCloud::TokenPair FakeCloud::issueTokens() {
    std::lock_guard lock(impl_->mutex);
    return impl_->auth.issue();
}

void FakeCloud::revokeToken(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->auth.revoke(token);
}

// ---- organisation state ----

core::Organization FakeCloud::organization() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.organization;
}

void FakeCloud::setOrganization(core::Organization organization) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.organization = std::move(organization);
}

core::OrgMember FakeCloud::member() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.member;
}

void FakeCloud::setMember(core::OrgMember member) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.member = std::move(member);
}

core::Space FakeCloud::addSpace(const std::string& spaceType, const std::string& spaceName) {
    core::Space space{spaceType, platform::Uuid::random(), spaceName, "write"};
    addSpace(space);
    return space;
}

void FakeCloud::addSpace(core::Space space) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.spaces.push_back(std::move(space));
}

void FakeCloud::removeSpace(const platform::Uuid& spaceId) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.removeSpace(spaceId);
}

std::vector<core::Space> FakeCloud::spaces() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.spaces;
}

void FakeCloud::setPermissions(std::vector<core::ContentTypePermission> permissions) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.permissions = std::move(permissions);
}

void FakeCloud::setRegistry(core::RegistryData registry) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.registry = std::move(registry);
}

void FakeCloud::setPinnedTypes(std::vector<core::PinnedContentType> pinnedTypes) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.pinnedTypes = std::move(pinnedTypes);
}

void FakeCloud::setOnboarding(core::OnboardingInfo onboarding) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.onboarding = std::move(onboarding);
}

void FakeCloud::setTeamMembers(std::vector<core::TeamMember> members) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.teamMembers = std::move(members);
}

core::ContentItem FakeCloud::createItem(const core::Space& space, const std::string& typeKey,
                                        const std::string& title,
                                        const std::optional<std::string>& status,
                                        const std::optional<std::string>& body) {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.createItem(space, typeKey, title, status, body);
}

core::ContentItem FakeCloud::putItem(core::ContentItem item) {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.putItem(std::move(item));
}

core::ContentItem FakeCloud::archiveItem(const platform::Uuid& id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.archiveItem(id);
}

core::ContentItem FakeCloud::restoreItem(const platform::Uuid& id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.restoreItem(id);
}

std::optional<core::ContentItem> FakeCloud::item(const platform::Uuid& id) const {
    std::lock_guard lock(impl_->mutex);
    const core::ContentItem* found = impl_->state.findItem(id);
    if (!found)
        return std::nullopt;
    return *found;
}

std::vector<core::ContentItem> FakeCloud::items() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.items();
}

core::ContentAttachment FakeCloud::addAttachment(const platform::Uuid& contentItemId,
                                                 const std::string& filename, std::string bytes,
                                                 std::optional<std::string> mimeType) {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.addAttachment(contentItemId, filename, std::move(bytes),
                                      std::move(mimeType));
}

void FakeCloud::removeAttachment(const platform::Uuid& attachmentId) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.removeAttachment(attachmentId);
}

std::vector<core::ContentAttachment> FakeCloud::attachments() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.attachmentList();
}

std::optional<std::string> FakeCloud::attachmentBytes(const platform::Uuid& attachmentId) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->state.attachmentBytes.find(attachmentId);
    if (found == impl_->state.attachmentBytes.end())
        return std::nullopt;
    return found->second;
}

std::vector<core::ChangeLogEntry> FakeCloud::changeLog() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.changeLog;
}

std::int64_t FakeCloud::latestSeq() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.latestSeq;
}

void FakeCloud::setNeedsFullSync(bool needsFullSync) {
    std::lock_guard lock(impl_->mutex);
    impl_->state.needsFullSync = needsFullSync;
}

std::vector<platform::Json> FakeCloud::registrations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state.registrations;
}

}  // namespace tessaline::testing
