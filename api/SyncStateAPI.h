#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "core/model/SyncStateResponse.h"
#include "platform/http/URLEncoding.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::api {

// The query of one sync-state request.
struct SyncStateRequest {
    platform::Uuid orgId;
    std::optional<std::int64_t> sinceSeq;
    std::string protocolVersion;
    std::optional<std::string> pageCursor;
    std::optional<std::int64_t> limit;

    // org_id, protocol_version, then since_seq, page_cursor and limit when set.
    std::vector<platform::QueryItem> queryItems() const;
};

// Downloads an organisation's state: single pages, or every page merged.
class SyncStateAPI {
  public:
    static constexpr const char* kPath = "sync-state";
    static constexpr const char* kProtocolVersion = "1.0";
    static constexpr std::int64_t kPageSize = 500;
    // Far beyond any real organisation (millions of items); a server that
    // pages past it is taken to be looping.
    static constexpr int kMaxPages = 10'000;

    // maxPages bounds one paging operation; only tests ask for fewer.
    explicit SyncStateAPI(std::shared_ptr<APIClient> client, int maxPages = kMaxPages)
        : client(std::move(client)), maxPages_(maxPages) {}

    core::SyncStateResponse fetchPage(const platform::Uuid& orgId,
                                      const std::optional<std::string>& pageCursor,
                                      std::int64_t limit) const;
    core::SyncStateResponse fetchChangesPage(const platform::Uuid& orgId, std::int64_t sinceSeq,
                                             std::int64_t limit) const;

    // Every snapshot page merged: first-page fields, all content and
    // attachments, no cursor. Throws APIError::invalidResponse when the
    // server repeats a cursor or pages past the page bound.
    core::SyncStateResponse fetchSnapshot(const platform::Uuid& orgId) const;
    // Every change page after sinceSeq merged: changes, content and
    // attachments of all pages. Throws APIError::invalidResponse when the next
    // sequence does not grow or the server pages past the page bound.
    core::SyncStateResponse fetchChanges(const platform::Uuid& orgId, std::int64_t sinceSeq) const;

    std::shared_ptr<APIClient> client;

  private:
    core::SyncStateResponse send(const SyncStateRequest& request) const;

    int maxPages_;
};

}  // namespace tessaline::api
