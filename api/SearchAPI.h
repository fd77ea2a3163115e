/*
 * Declares the search call and the values it returns. search sends one request through the shared
 * client and yields a SearchResponse holding the SearchMatch hits; both value types convert from
 * and to JSON.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::api {

// One search hit.
struct SearchMatch {
    // decode fills these members by position, so a reordering here must be repeated there.
    platform::Uuid id;
    std::string contentId;
    std::string title;
    std::string typeKey;
    std::string spaceType;
    platform::Uuid spaceId;
    std::optional<std::string> status;
    std::optional<std::string> headline;
    std::optional<double> rank;

    static SearchMatch decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// The reply of search.
struct SearchResponse {
    std::vector<SearchMatch> results;
    // Unset when the reply gives no total; it is not derived from the size of results.
    std::optional<std::int64_t> total;

    static SearchResponse decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// Searches an organisation's content items.
class SearchAPI {
  public:
    // client must not be null, since search dereferences it without a check.
    explicit SearchAPI(std::shared_ptr<APIClient> client) : client(std::move(client)) {}

    SearchResponse search(const platform::Uuid& orgId, const std::string& query,
                          const std::optional<std::string>& typeKey,
                          const std::optional<std::string>& spaceType,
                          const std::optional<platform::Uuid>& spaceId, std::int64_t limit,
                          std::int64_t offset) const;

    std::shared_ptr<APIClient> client;
};

}  // namespace tessaline::api
