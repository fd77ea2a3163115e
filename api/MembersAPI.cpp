/*
 * Fetches the members of one organisation and unwraps them from the reply's members array, which
 * must be present even when it is empty.
 */
#include "api/MembersAPI.h"

#include "core/model/Coding.h"

namespace tessaline::api {

MembersResponse MembersResponse::decode(const platform::ObjectReader& reader) {
    return MembersResponse{
        reader.list<core::TeamMember>("members", core::decodeElement<core::TeamMember>)};
}

platform::Json MembersResponse::toJson() const {
    platform::ObjectWriter writer;
    writer.setList("members", members,
                   [](const core::TeamMember& member) { return member.toJson(); });
    return writer.take();
}

std::vector<core::TeamMember> MembersAPI::listMembers(const platform::Uuid& orgId) const {
    // The id goes out in upper case, and the entries come back in the order of the reply.
    return client->decodeReply<MembersResponse>(client->get("members", {{"org_id", orgId.upper()}}))
        .members;
}

}  // namespace tessaline::api
