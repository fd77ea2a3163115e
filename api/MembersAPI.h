/*
 * Declares the members reply and a thin wrapper that fetches it through a shared APIClient and
 * returns just the list.
 */
#pragma once

#include <memory>
#include <vector>

#include "api/APIClient.h"
#include "core/model/TeamMember.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::api {

// The reply of members.
struct MembersResponse {
    std::vector<core::TeamMember> members;

    static MembersResponse decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// Lists the members of an organisation.
class MembersAPI {
  public:
    explicit MembersAPI(std::shared_ptr<APIClient> client) : client(std::move(client)) {}

    // Throws APIError on an error status and DecodingError on one malformed entry, so there is no
    // partial list.
    std::vector<core::TeamMember> listMembers(const platform::Uuid& orgId) const;

    std::shared_ptr<APIClient> client;
};

}  // namespace tessaline::api
