/*
 * Declares the call that registers a machine with an organisation, and the types for it and for
 * the my-orgs reply. RegistrationAPI sends a RegisterClientRequest and returns the
 * ClientRegistration found inside RegisterClientResponse. The types that hold a date, or are sent
 * with one call, take a DateCoding in toJson, while the organisation types need none.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::api {

struct RegisterClientRequest {
    platform::Uuid orgId;
    std::string machineId;
    std::string clientVersion;
    std::string protocolVersion;
    std::optional<std::string> osInfo;

    static RegisterClientRequest decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

// The service's record of one registered client.
struct ClientRegistration {
    platform::Uuid id;
    platform::Uuid orgId;
    platform::Uuid userId;
    std::string machineId;
    std::string clientVersion;
    std::string protocolVersion;
    // Empty when the reply omits the date or sends null; an unreadable date fails the decoding
    // instead.
    std::optional<platform::Instant> createdAt;
    bool isActive;

    static ClientRegistration decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

struct RegisterClientResponse {
    ClientRegistration client;

    static RegisterClientResponse decode(const platform::ObjectReader& reader);
    platform::Json toJson(const platform::DateCoding& dates) const;
};

// One organisation of the signed-in member, as my-orgs lists it.
struct OrganizationMembership {
    platform::Uuid orgId;
    std::string name;
    std::string slug;
    std::string role;
    // Empty means the service did not say, which is not the same as false.
    std::optional<bool> onboardingComplete;
    std::optional<bool> hasClient;

    const platform::Uuid& id() const { return orgId; }

    static OrganizationMembership decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// The reply of my-orgs.
struct MyOrgsResponse {
    std::vector<OrganizationMembership> orgs;

    static MyOrgsResponse decode(const platform::ObjectReader& reader);
    platform::Json toJson() const;
};

// Registers this machine as a client of an organisation.
class RegistrationAPI {
  public:
    // Sent with each registration. If the service answers 426, the call throws a protocolMismatch
    // APIError.
    static constexpr const char* kProtocolVersion = "1.0";

    explicit RegistrationAPI(std::shared_ptr<APIClient> client) : client(std::move(client)) {}

    // The trailing underscore is needed because register is a reserved word in C++. Calling again
    // for the same machine returns the same record id.
    ClientRegistration register_(const platform::Uuid& orgId, const std::string& machineId,
                                 const std::string& clientVersion,
                                 const std::optional<std::string>& osInfo) const;

    std::shared_ptr<APIClient> client;
};

}  // namespace tessaline::api
