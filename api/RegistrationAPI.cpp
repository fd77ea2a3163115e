/*
 * Converts the registration and my-orgs bodies from and to JSON, and sends the registration call.
 * register_ fills a RegisterClientRequest, posts it, and returns the record that the reply holds
 * under its client key. The organisation types have only their conversions here, so a caller
 * fetches my-orgs through APIClient and decodes it into MyOrgsResponse.
 */
#include "api/RegistrationAPI.h"

#include "core/model/Coding.h"

namespace tessaline::api {

RegisterClientRequest RegisterClientRequest::decode(const platform::ObjectReader& reader) {
    // The values fill the struct by position, so this order must match the member declarations.
    // Two swapped strings would still compile.
    return RegisterClientRequest{
        reader.uuid("org_id"),
        reader.string("machine_id"),
        reader.string("client_version"),
        reader.string("protocol_version"),
        reader.optionalString("os_info"),
    };
}

platform::Json RegisterClientRequest::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    writer.set("org_id", orgId);
    writer.set("machine_id", machineId);
    writer.set("client_version", clientVersion);
    writer.set("protocol_version", protocolVersion);
    // An empty optional writes no key at all, so the service sees no os_info rather than a null.
    writer.set("os_info", osInfo);
    return writer.take();
}

ClientRegistration ClientRegistration::decode(const platform::ObjectReader& reader) {
    // Braced initializers run from left to right, so with several bad keys the first one in this
    // list is reported.
    return ClientRegistration{
        reader.uuid("id"),
        reader.uuid("org_id"),
        reader.uuid("user_id"),
        reader.string("machine_id"),
        reader.string("client_version"),
        reader.string("protocol_version"),
        reader.optionalDate("created_at"),
        reader.boolean("is_active"),
    };
}

platform::Json ClientRegistration::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    writer.set("id", id);
    writer.set("org_id", orgId);
    writer.set("user_id", userId);
    writer.set("machine_id", machineId);
    writer.set("client_version", clientVersion);
    writer.set("protocol_version", protocolVersion);
    writer.set("created_at", createdAt);
    writer.set("is_active", isActive);
    return writer.take();
}

RegisterClientResponse RegisterClientResponse::decode(const platform::ObjectReader& reader) {
    // The nested object is read through the outer reader, which lets an error name the full path,
    // such as client.created_at.
    return RegisterClientResponse{ClientRegistration::decode(reader.required("client").asObject())};
}

platform::Json RegisterClientResponse::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    // The same date coding is passed down, so the nested created_at follows the caller's format.
    writer.set("client", client.toJson(dates));
    return writer.take();
}

OrganizationMembership OrganizationMembership::decode(const platform::ObjectReader& reader) {
    // The last two flags may be missing and then stay empty; a missing key among the first four
    // fails the whole list.
    return OrganizationMembership{
        reader.uuid("org_id"),
        reader.string("name"),
        reader.string("slug"),
        reader.string("role"),
        reader.optionalBoolean("onboarding_complete"),
        reader.optionalBoolean("has_client"),
    };
}

platform::Json OrganizationMembership::toJson() const {
    platform::ObjectWriter writer;
    writer.set("org_id", orgId);
    writer.set("name", name);
    writer.set("slug", slug);
    writer.set("role", role);
    writer.set("onboarding_complete", onboardingComplete);
    writer.set("has_client", hasClient);
    return writer.take();
}

MyOrgsResponse MyOrgsResponse::decode(const platform::ObjectReader& reader) {
    return MyOrgsResponse{
        reader.list<OrganizationMembership>("orgs", core::decodeElement<OrganizationMembership>)};
}

platform::Json MyOrgsResponse::toJson() const {
    platform::ObjectWriter writer;
    writer.setList("orgs", orgs, [](const OrganizationMembership& org) { return org.toJson(); });
    return writer.take();
}

ClientRegistration RegistrationAPI::register_(const platform::Uuid& orgId,
                                              const std::string& machineId,
                                              const std::string& clientVersion,
                                              const std::optional<std::string>& osInfo) const {
    // Three strings stand side by side here: machine id, client version, protocol version. The
    // compiler cannot catch a swap, so keep them in the order of the struct.
    RegisterClientRequest request{orgId, machineId, clientVersion, kProtocolVersion, osInfo};
    // The record is returned by value, so it outlives the temporary reply it is taken from.
    return client->decodeReply<RegisterClientResponse>(client->post("register-client", request))
        .client;
}

}  // namespace tessaline::api
