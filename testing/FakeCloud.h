#pragma once

// An in-process stand-in for the cloud service: a real HTTP server on
// 127.0.0.1 (ephemeral port, own thread) that answers the functions API the
// client speaks, keeps a log of every request it received, and plays scripted
// replies before its normal handling.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ChangeLogEntry.h"
#include "core/model/ContentAttachment.h"
#include "core/model/ContentItem.h"
#include "core/model/ContentTypePermission.h"
#include "core/model/OnboardingInfo.h"
#include "core/model/OrgMember.h"
#include "core/model/Organization.h"
#include "core/model/PinnedContentType.h"
#include "core/model/RegistryData.h"
#include "core/model/Space.h"
#include "core/model/TeamMember.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"
#include "testing/FakeCloudFaults.h"
#include "testing/LoopbackHTTPServer.h"

namespace tessaline::testsupport {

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
    // ...), "signed-download", or the sign-in endpoints "authorize" and "token"; queued replies are
    // played first in, first out, before the normal handling, and before the token check.
    void script(const std::string& endpoint, CannedReply reply);
    std::size_t pendingScripts(const std::string& endpoint) const;

    // ---- faults ----

    // From now on every request to the functions API or a signed download
    // that no scripted reply answers draws its fault from the plan (the
    // ordinals start again at 0); the request log names each fault played.
    // Nothing unsets the plan but setFaultPlan(std::nullopt).
    void setFaultPlan(std::optional<FaultPlan> plan);

    // ---- latency ----

    // From now on every request to the functions API or a signed download is
    // handled at once and answered after a delay drawn from [least, most]
    // by a generator seeded with `seed`, on top of any fault's delay: a slow
    // network, during which the client may die with the change applied.
    struct Latency {
        std::chrono::milliseconds least{0};
        std::chrono::milliseconds most{0};
        std::uint64_t seed = 0;
    };
    void setLatency(std::optional<Latency> latency);

    // ---- update feed ----

    // The address of the public update feed on this server. Until a feed is
    // set it answers 404; scripted replies for it use the key "update-feed".
    std::string updateFeedURL() const;
    void setUpdateFeed(std::string xml);

    // ---- request log ----

    std::vector<RecordedRequest> requests() const;
    // Requests whose endpoint key (as for script) is the given one.
    std::vector<RecordedRequest> requests(const std::string& endpoint) const;
    void clearRequests();

    // ---- tokens ----

    // When set, a functions request without "Authorization: Bearer <token>"
    // gets 401 {"error":"Invalid token"}. Unset (the default) accepts any,
    // until the sign-in endpoints have issued an access token: from then on
    // only issued tokens pass, until they expire or are revoked.
    void requireToken(std::optional<std::string> token);

    // ---- sign-in ----
    //
    // GET /auth/v1/authorize checks redirect_to and the S256 challenge, mints
    // a one-use code bound to the challenge and answers 302 to redirect_to
    // with "?code=". POST /auth/v1/token takes the four headers with the
    // anonymous key and the grant types "pkce" (the verifier must hash to the
    // challenge) and "refresh_token" (each refresh token works once and is
    // rotated out); refusals are 400 {"error":"invalid_grant",...}.

    struct TokenPair {
        std::string accessToken;
        std::string refreshToken;
    };

    // The key the token endpoint requires in "apikey" and as the bearer.
    std::string anonKey() const;
    // expires_in of new tokens; 3600 unless set.
    void setTokenLifetime(std::int64_t seconds);
    // Where token expiry is read; the system clock unless set.
    void setClock(std::shared_ptr<platform::Clock> clock);
    // Makes authorize redirect with "?error=<error>" instead of a code.
    void setAuthorizeError(std::optional<std::string> error);
    // A pair as a sign-in would issue it.
    TokenPair issueTokens();
    // The access or refresh token stops working.
    void revokeToken(const std::string& token);
    // Every sign-in code, access token and refresh token issued so far.
    std::vector<std::string> issuedSecrets() const;

    // ---- organisation state ----
    //
    // A fresh cloud holds one organisation (name "Acme", slug "acme") with the
    // signed-in member (role "admin"), no spaces, no items. Every change to
    // items goes into the change log, as the service's own edits would.

    core::Organization organization() const;
    void setOrganization(core::Organization organization);
    core::OrgMember member() const;
    void setMember(core::OrgMember member);

    // A space the member can see, with permission "write".
    core::Space addSpace(const std::string& spaceType, const std::string& spaceName);
    void addSpace(core::Space space);
    // The member loses access: the space and its items leave every reply.
    void removeSpace(const platform::Uuid& spaceId);
    std::vector<core::Space> spaces() const;

    void setPermissions(std::vector<core::ContentTypePermission> permissions);
    void setRegistry(core::RegistryData registry);
    void setPinnedTypes(std::vector<core::PinnedContentType> pinnedTypes);
    void setOnboarding(core::OnboardingInfo onboarding);
    void setTeamMembers(std::vector<core::TeamMember> members);

    // An item made on the service: new id, content id "<TYP>-000001" style,
    // slug from the title, version 1, logged as "create".
    core::ContentItem createItem(const core::Space& space, const std::string& typeKey,
                                 const std::string& title,
                                 const std::optional<std::string>& status = std::nullopt,
                                 const std::optional<std::string>& body = std::nullopt);
    // Stores the item as given, logged as "create" when its id is new;
    // otherwise its version becomes at least the stored one plus one and it
    // is logged as "update", or as "move" when its space changed.
    core::ContentItem putItem(core::ContentItem item);
    // Archive and restore bump the version and are logged under their names.
    core::ContentItem archiveItem(const platform::Uuid& id);
    core::ContentItem restoreItem(const platform::Uuid& id);
    std::optional<core::ContentItem> item(const platform::Uuid& id) const;
    // In creation order, archived ones included.
    std::vector<core::ContentItem> items() const;

    // Stored bytes are served through signed URLs; sizeBytes is set from them.
    core::ContentAttachment addAttachment(const platform::Uuid& contentItemId,
                                          const std::string& filename, std::string bytes,
                                          std::optional<std::string> mimeType = std::nullopt);
    // The attachment leaves every later reply and its signed URL stops working.
    // No change-log entry is written: a change reply shows the removal only
    // when it carries the item for another change.
    void removeAttachment(const platform::Uuid& attachmentId);
    std::vector<core::ContentAttachment> attachments() const;
    std::optional<std::string> attachmentBytes(const platform::Uuid& attachmentId) const;

    std::vector<core::ChangeLogEntry> changeLog() const;
    std::int64_t latestSeq() const;
    // Makes every change-log reply ask for a full sync instead.
    void setNeedsFullSync(bool needsFullSync);

    // Bodies of register-client requests accepted so far.
    std::vector<platform::Json> registrations() const;

    // The endpoint key of a path, as script() takes it.
    static std::string endpointKey(std::string_view endpoint);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::testsupport
