/*
 * Decodes the whole list strictly before any id is parsed, so a malformed item fails the reply
 * even when its id would have had it left out.
 */
#include "app/MyOrgItem.h"

namespace tessaline::app {

MyOrgItem MyOrgItem::decode(const platform::ObjectReader& reader) {
    return MyOrgItem{
        .orgId = reader.string("org_id"),
        .name = reader.string("name"),
        .slug = reader.string("slug"),
        .role = reader.string("role"),
        .aiName = reader.optionalString("ai_name"),
        .onboardingComplete = reader.optionalBoolean("onboarding_complete"),
    };
}

std::vector<core::Organization> decodeMyOrgs(const platform::Json& reply) {
    platform::ObjectReader reader(reply);
    auto items = reader.required("orgs").asList<MyOrgItem>(
        [](const platform::ValueReader& item) { return MyOrgItem::decode(item.asObject()); });
    std::vector<core::Organization> organizations;
    for (auto& item : items) {
        auto id = platform::Uuid::parse(item.orgId);
        // Skipping keeps the other organisations usable; the order of those that remain is
        // unchanged.
        if (!id)
            continue;
        // The strings are moved out of the item, which is not read again afterwards. The role is
        // not carried over.
        organizations.push_back(core::Organization{
            .id = *id,
            .name = std::move(item.name),
            .slug = std::move(item.slug),
            .aiName = std::move(item.aiName),
            .onboardingComplete = item.onboardingComplete,
        });
    }
    return organizations;
}

}  // namespace tessaline::app
