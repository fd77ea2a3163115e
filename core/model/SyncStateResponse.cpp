/*
 * Converts a sync reply, which gathers the organisation, its content and its change data, to and
 * from a single JSON object. decode reads the plain values itself and leaves nested objects and
 * list elements to their own types; encode mirrors it key by key. Only mode, latest_seq, has_more
 * and needs_full_sync are required, so a reply can carry just some of the other parts.
 */
#include "core/model/SyncStateResponse.h"

namespace tessaline::core {

SyncStateResponse SyncStateResponse::decode(const platform::ObjectReader& reader) {
    // Fields are filled by position. has_more and needs_full_sync are neighbours of the same type,
    // so swapping them would compile and mix up paging with a full resync.
    return SyncStateResponse{
        reader.string("mode"),
        reader.int64("latest_seq"),
        reader.boolean("has_more"),
        reader.boolean("needs_full_sync"),
        optionalObject<Organization>(reader, "org"),
        optionalObject<OrgMember>(reader, "member"),
        reader.optionalList<Space>("spaces", decodeElement<Space>),
        reader.optionalList<ContentItem>("content", decodeElement<ContentItem>),
        reader.optionalList<ContentAttachment>("attachments", decodeElement<ContentAttachment>),
        reader.optionalList<ContentTypePermission>("permissions",
                                                   decodeElement<ContentTypePermission>),
        optionalObject<RegistryData>(reader, "registry"),
        reader.optionalList<PinnedContentType>("pinned_types", decodeElement<PinnedContentType>),
        reader.optionalString("page_cursor"),
        optionalObject<OnboardingInfo>(reader, "onboarding"),
        reader.optionalList<ChangeLogEntry>("changes", decodeElement<ChangeLogEntry>),
        reader.optionalInt64("next_since_seq"),
    };
}

SyncStateResponse SyncStateResponse::fromJson(const platform::Json& json,
                                              const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void SyncStateResponse::encode(platform::ObjectWriter& writer) const {
    writer.set("mode", mode);
    writer.set("latest_seq", latestSeq);
    writer.set("has_more", hasMore);
    writer.set("needs_full_sync", needsFullSync);
    // The guard is needed because toJson can only be called on an object that exists; without one
    // the key is left out, and decode reads that back as absent.
    if (org)
        writer.set("org", org->toJson(writer.dates()));
    if (member)
        writer.set("member", member->toJson(writer.dates()));
    // Lists need no such guard: setList takes the optional itself, so an absent list and an empty
    // one remain different.
    writer.setList("spaces", spaces, elementEncoder<Space>(writer.dates()));
    writer.setList("content", content, elementEncoder<ContentItem>(writer.dates()));
    writer.setList("attachments", attachments, elementEncoder<ContentAttachment>(writer.dates()));
    writer.setList("permissions", permissions,
                   elementEncoder<ContentTypePermission>(writer.dates()));
    if (registry)
        writer.set("registry", registry->toJson(writer.dates()));
    writer.setList("pinned_types", pinnedTypes, elementEncoder<PinnedContentType>(writer.dates()));
    writer.set("page_cursor", pageCursor);
    // The nested object is built by a writer of its own, so it must be given this writer's dates
    // or it would fall back to the standard coding.
    if (onboarding)
        writer.set("onboarding", onboarding->toJson(writer.dates()));
    writer.setList("changes", changes, elementEncoder<ChangeLogEntry>(writer.dates()));
    writer.set("next_since_seq", nextSinceSeq);
}

platform::Json SyncStateResponse::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    // Has to run before take, which hands over what the writer has gathered so far.
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
