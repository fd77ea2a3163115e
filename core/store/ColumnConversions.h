#pragma once

// How domain values become column texts and back. Identifiers are stored as
// upper-case UUID text, instants as UTC date text with milliseconds
// (2024-01-02T03:04:05.678Z), structured values as compact JSON with sorted
// keys, flags as 1 and 0.
//
// Reading never fails: text that does not parse gives an absent field, or no
// value at all where an identity is unreadable. Writing refuses values that
// have no JSON form (platform::EncodingError) rather than dropping them.

#include <optional>
#include <string>

#include "core/model/AnyCodableValue.h"
#include "core/model/CapabilityDefinition.h"
#include "core/model/ContentItem.h"
#include "core/model/ContentTypeDefinition.h"
#include "core/model/DirtyFile.h"
#include "core/model/LocalAttachment.h"
#include "core/model/OnboardingInfo.h"
#include "core/model/OrgMember.h"
#include "core/model/Space.h"
#include "core/store/RowRecords.h"
#include "platform/json/Json.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

std::string uuidText(const platform::Uuid& uuid);
std::optional<std::string> uuidText(const std::optional<platform::Uuid>& uuid);
// Either letter case; anything else gives nothing.
std::optional<platform::Uuid> uuidFromText(const std::optional<std::string>& text);

std::string dateText(platform::Instant instant);
std::optional<std::string> dateText(const std::optional<platform::Instant>& instant);
// Needs the fractional seconds; absent or unparsable text gives nothing.
std::optional<platform::Instant> dateFromText(const std::optional<std::string>& text);

// Compact JSON, object keys in ascending order, "/" written as "\/".
// Throws platform::EncodingError when the value has no JSON text.
std::string compactJSONText(const platform::Json& value);

// Throws platform::EncodingError naming the key of a non-finite number.
std::optional<std::string> metadataJSONText(const std::optional<Metadata>& metadata);
std::optional<Metadata> metadataFromJSONText(const std::optional<std::string>& text);

ContentItemRecord recordFromContentItem(const ContentItem& item,
                                        const std::optional<platform::Uuid>& orgId);
// Takes the record by value: its texts, bodies included, move into the item.
std::optional<ContentItem> contentItemFromRecord(ContentItemRecord record);

ContentAttachmentRecord recordFromAttachment(const LocalAttachment& attachment);
// `now` stands in for a sync time that does not parse.
std::optional<LocalAttachment> attachmentFromRecord(const ContentAttachmentRecord& record,
                                                    platform::Instant now);

ContentTypeRecord recordFromContentType(const ContentTypeDefinition& definition);
ContentTypeDefinition contentTypeFromRecord(const ContentTypeRecord& record);

SpaceRecord recordFromSpace(const Space& space, const platform::Uuid& orgId);
std::optional<Space> spaceFromRecord(const SpaceRecord& record);

// The signed-in member of a full-sync reply: no user id, the organisation
// of the sync, the username when there is no display name.
MemberRecord memberRecordFromReply(const OrgMember& member, const platform::Uuid& orgId);
// A member of a member list, as it is.
MemberRecord memberRecordFromList(const OrgMember& member);
OrgMember memberFromRecord(const MemberRecord& record);

CapabilityRecord recordFromCapability(const CapabilityDefinition& capability);
CapabilityDefinition capabilityFromRecord(const CapabilityRecord& record);

OnboardingStateRecord recordFromOnboarding(const platform::Uuid& memberId,
                                           const OnboardingInfo& onboarding);
OnboardingInfo onboardingFromRecord(const OnboardingStateRecord& record);

std::optional<DirtyFile> dirtyFileFromRecord(const DirtyFileRecord& record);

}  // namespace tessaline::core
