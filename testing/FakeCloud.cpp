/*
 * Puts fault injection, latency, sign-in and organisation state behind one loopback HTTP server,
 * and gives tests calls to arrange and inspect them. A request passed to the server's handler
 * enters Impl::handle and goes through faulted, which may replace or damage the reply, to answer,
 * which routes by path to the update feed, the sign-in half or the organisation state; latency is
 * added last. The handler and the calls that touch this state take one mutex, so a test call sees
 * things as they were before or after a whole request. Port, URLs, scripts and the request log
 * belong to the server and bypass that mutex.
 */
#include "testing/FakeCloud.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "testing/FakeAuth.h"
#include "testing/FakeCloudState.h"

namespace tessaline::testsupport {
namespace {

constexpr std::string_view kFunctionsPrefix = "/functions/v1/";
constexpr std::string_view kSignedPrefix = "/storage/v1/object/sign/";
constexpr std::string_view kAuthPrefix = "/auth/v1/";
constexpr std::string_view kUpdateFeedPath = "/storage/v1/object/public/releases/appcast.xml";

}  // namespace

// What the server's handler and the test calls share. The mutex guards the fields below it except
// the server pointer, which the FakeCloud constructor sets once.
struct FakeCloud::Impl {
    mutable std::mutex mutex;
    std::optional<std::string> requiredToken;
    std::optional<std::string> updateFeed;
    std::optional<FaultPlan> faultPlan;
    // The ordinal the next draw will use. It counts draws that gave no fault too, so the schedule
    // depends only on how many eligible requests came before.
    std::uint64_t faultOrdinal = 0;
    std::optional<Latency> latency;
    // Reseeded by each setLatency call that sets a latency, so the same seed gives the same
    // sequence of delays.
    std::mt19937_64 latencyDraws;
    FakeCloudState state;
    FakeAuth auth;
    // Last: it stops (and so stops calling handle) before the state goes.
    std::unique_ptr<LoopbackHTTPServer> server;

    CannedReply handle(const RecordedRequest& request);
    CannedReply faulted(const RecordedRequest& request);
    CannedReply answer(const RecordedRequest& request);
};

// The specific prefixes must be tested before the plain slash test, which would otherwise return
// those paths whole. For example, "/auth/v1/token" gives "token", any path under the signed prefix
// gives "signed-download", and "attachment-url/x" gives "attachment-url".
std::string FakeCloud::endpointKey(std::string_view endpoint) {
    if (endpoint.starts_with(kSignedPrefix))
        return "signed-download";
    if (endpoint.starts_with(kAuthPrefix))
        return std::string(endpoint.substr(kAuthPrefix.size()));
    if (endpoint == kUpdateFeedPath)
        return "update-feed";
    if (endpoint.starts_with("/"))
        return std::string(endpoint);
    // Without a slash, find returns npos and substr keeps the whole text.
    return std::string(endpoint.substr(0, endpoint.find('/')));
}

// Holds the mutex for the whole request, so changes to the state and to the token tables never
// interleave. A delay is only noted in the reply, not waited out here, so a slow reply does not
// keep test calls waiting for the mutex.
CannedReply FakeCloud::Impl::handle(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    CannedReply reply = faulted(request);
    // Sign-in and update feed requests are left out, so they neither wait nor use up a draw.
    if (latency &&
        (request.path.starts_with(kFunctionsPrefix) || request.path.starts_with(kSignedPrefix))) {
        // Both ends are included, and the distribution requires least not to exceed most, which
        // setLatency enforces.
        std::uniform_int_distribution<std::int64_t> draw(latency->least.count(),
                                                         latency->most.count());
        // Added rather than assigned, to keep a stall's own wait: a 1000 ms stall with a draw of
        // 40 ms waits 1040 ms.
        reply.delay += std::chrono::milliseconds(draw(latencyDraws));
    }
    return reply;
}

// Draws a fault for an eligible request and shapes the reply to match. Only stall and cutBody call
// answer, so only they can apply the request's change; the other kinds return without reaching the
// organisation state.
CannedReply FakeCloud::Impl::faulted(const RecordedRequest& request) {
    std::optional<FaultKind> fault;
    if (faultPlan &&
        (request.path.starts_with(kFunctionsPrefix) || request.path.starts_with(kSignedPrefix))) {
        // The ordinal advances only for eligible requests while a plan is set, so a token refresh
        // in between does not shift the later faults. The first request after setFaultPlan draws
        // with 0.
        fault = faultPlan->faultFor(faultOrdinal++);
    }
    if (!fault)
        return answer(request);

    CannedReply reply;
    switch (*fault) {
        case FaultKind::serverError:
        case FaultKind::badGateway:
        case FaultKind::serviceUnavailable: {
            int status = *fault == FaultKind::serverError  ? 500
                         : *fault == FaultKind::badGateway ? 502
                                                           : 503;
            reply = CannedReply::text(status, R"({"error":"Service error"})", "application/json");
            break;
        }
        case FaultKind::dropConnection:
            reply = CannedReply::dropped();
            break;
        case FaultKind::unauthorizedBurst:
            // Runs under the mutex handle already holds, which FakeAuth needs because it does no
            // locking of its own.
            auth.revokeAccessTokens();
            reply = CannedReply::text(401, R"({"error":"Invalid token"})", "application/json");
            break;
        case FaultKind::tooManyRequests:
            reply = CannedReply::text(429, R"({"error":"Too many requests"})", "application/json");
            reply.headers.push_back({"Retry-After", std::to_string(faultPlan->retryAfterSeconds)});
            break;
        case FaultKind::stall:
            // Answering comes first, so the change is in place before the wait begins, and a
            // client that gives up early can still find it applied.
            reply = answer(request);
            reply.delay = faultPlan->stall;
            break;
        case FaultKind::cutBody:
            reply = answer(request);
            // An empty body has no middle to stop at, so the connection is dropped instead.
            // Otherwise half the bytes go out, rounded down: 101 bytes are cut after 50.
            if (reply.body.empty())
                reply.dropConnection = true;
            else
                reply.cutAfterBytes = reply.body.size() / 2;
            break;
    }
    // Set after the switch because the cases assign the whole reply, which would wipe a name set
    // earlier.
    reply.fault = faultName(*fault);
    return reply;
}

// Routes a request by path. The update feed and sign-in paths return before the token check, and a
// signed download passes by it, since only function paths are checked.
CannedReply FakeCloud::Impl::answer(const RecordedRequest& request) {
    if (request.path == kUpdateFeedPath) {
        if (request.method != "GET" || !updateFeed)
            return CannedReply::text(404, "Not Found");
        return CannedReply::text(200, *updateFeed, "application/rss+xml");
    }
    if (request.path.starts_with(kAuthPrefix))
        return auth.handle(request);
    if (request.path.starts_with(kFunctionsPrefix)) {
        std::optional<std::string> authorization = request.header("Authorization");
        // With a required token the header must match it exactly, and a missing header never does.
        // Without one, any request passes until an access token has been issued.
        bool accepted =
            requiredToken ? authorization == "Bearer " + *requiredToken : !auth.hasIssuedTokens();
        // Issued tokens are a second way in, even when a required token is set. After
        // requireToken("a"), both "Bearer a" and a live issued token are accepted.
        if (!accepted && !auth.accepts(authorization))
            return CannedReply::text(401, R"({"error":"Invalid token"})", "application/json");
    }
    FakeReply reply = state.handle(request, server->baseURL());
    return CannedReply::text(reply.status, std::move(reply.body), std::move(reply.contentType));
}

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    // The handler captures the Impl, which stays at one heap address for the life of impl_, and
    // the server is destroyed before the fields the handler uses.
    impl.server = std::make_unique<LoopbackHTTPServer>(LoopbackHTTPServer::Options{
        .endpointPrefix = std::string(kFunctionsPrefix),
        .keyOf = &FakeCloud::endpointKey,
        .handler = [&impl](const RecordedRequest& request) { return impl.handle(request); },
    });
}

FakeCloud::~FakeCloud() {
    stop();
}

// Takes no mutex, so a handler waiting for it can still finish while the server shuts down.
void FakeCloud::stop() {
    impl_->server->stop();
}

int FakeCloud::port() const {
    return impl_->server->port();
}

std::string FakeCloud::baseURL() const {
    return impl_->server->baseURL();
}

std::string FakeCloud::functionsURL() const {
    return baseURL() + "/functions/v1";
}

std::string FakeCloud::updateFeedURL() const {
    return baseURL() + std::string(kUpdateFeedPath);
}

void FakeCloud::setUpdateFeed(std::string xml) {
    std::lock_guard lock(impl_->mutex);
    impl_->updateFeed = std::move(xml);
}

// Swaps the plan and resets the ordinal under one lock, so no request draws from the new plan with
// the old count. Setting an equal plan again replays its faults from the start.
void FakeCloud::setFaultPlan(std::optional<FaultPlan> plan) {
    std::lock_guard lock(impl_->mutex);
    impl_->faultPlan = std::move(plan);
    impl_->faultOrdinal = 0;
}

void FakeCloud::setLatency(std::optional<Latency> latency) {
    std::lock_guard lock(impl_->mutex);
    // Checked before anything is stored, so a refused call leaves the earlier latency in force.
    // Equal bounds are allowed and give a fixed delay.
    if (latency && latency->most < latency->least)
        throw std::invalid_argument("latency: most below least");
    impl_->latency = latency;
    if (latency)
        impl_->latencyDraws.seed(latency->seed);
}

void FakeCloud::script(const std::string& endpoint, CannedReply reply) {
    impl_->server->script(endpoint, std::move(reply));
}

std::size_t FakeCloud::pendingScripts(const std::string& endpoint) const {
    return impl_->server->pendingScripts(endpoint);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    return impl_->server->requests();
}

std::vector<RecordedRequest> FakeCloud::requests(const std::string& endpoint) const {
    return impl_->server->requests(endpoint);
}

void FakeCloud::clearRequests() {
    impl_->server->clearRequests();
}

// Passing nullopt goes back to the rule based on issued tokens.
void FakeCloud::requireToken(std::optional<std::string> token) {
    std::lock_guard lock(impl_->mutex);
    impl_->requiredToken = std::move(token);
}

// ---- sign-in ----

std::vector<std::string> FakeCloud::issuedSecrets() const {
    std::lock_guard lock(impl_->mutex);
    // The result is copied before the lock is released, so the caller holds a snapshot that later
    // requests cannot change. The other getters that lock work the same way.
    return impl_->auth.issued();
}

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
    // The overload takes the mutex. Locking here as well would lock a non-recursive mutex twice on
    // one thread.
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

// Replaces the whole list rather than merging, as do the setters for the registry, pinned types,
// onboarding and team members.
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

// Use the returned item rather than the one passed in, since the stored version may have been
// raised.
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
    // The pointer leads into the guarded state, so the item is copied out while the lock is held;
    // an unknown id gives nullopt.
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

// An unknown id gives nullopt, while an attachment stored with no bytes gives an empty string.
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

// Locks separately from changeLog, so if requests are still arriving the two calls may describe
// different moments.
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

}  // namespace tessaline::testsupport
