#pragma once

// The reply of GET "my-orgs": the member's organisations, in reply order.

#include <optional>
#include <string>
#include <vector>

#include "core/model/Organization.h"
#include "platform/json/Json.h"

namespace tessaline::app {

struct MyOrgItem {
    std::string orgId;
    std::string name;
    std::string slug;
    std::string role;  // read so that a reply without it fails, not used
    std::optional<std::string> aiName;
    std::optional<bool> onboardingComplete;

    static MyOrgItem decode(const platform::ObjectReader& reader);
};

// Decodes {"orgs": [...]}; a missing required key or a value of another type
// fails the whole reply with platform::DecodingError. Items whose id is no
// UUID are left out.
std::vector<core::Organization> decodeMyOrgs(const platform::Json& reply);

}  // namespace tessaline::app
