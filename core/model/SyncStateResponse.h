#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ChangeLogEntry.h"
#include "core/model/Coding.h"
#include "core/model/ContentAttachment.h"
#include "core/model/ContentItem.h"
#include "core/model/ContentTypePermission.h"
#include "core/model/OnboardingInfo.h"
#include "core/model/OrgMember.h"
#include "core/model/Organization.h"
#include "core/model/PinnedContentType.h"
#include "core/model/RegistryData.h"
#include "core/model/Space.h"

namespace tessaline::core {

// One reply of the sync-state endpoint: a snapshot, or the change log after a
// sequence with the current state of the items it names. Absent and empty
// lists are different values.
struct SyncStateResponse {
    std::string mode;
    std::int64_t latestSeq;
    bool hasMore;
    bool needsFullSync;
    std::optional<Organization> org;
    std::optional<OrgMember> member;
    std::optional<std::vector<Space>> spaces;
    std::optional<std::vector<ContentItem>> content;
    std::optional<std::vector<ContentAttachment>> attachments;
    std::optional<std::vector<ContentTypePermission>> permissions;
    std::optional<RegistryData> registry;
    std::optional<std::vector<PinnedContentType>> pinnedTypes;
    std::optional<std::string> pageCursor;
    std::optional<OnboardingInfo> onboarding;
    std::optional<std::vector<ChangeLogEntry>> changes;
    std::optional<std::int64_t> nextSinceSeq;

    static SyncStateResponse decode(const platform::ObjectReader& reader);
    static SyncStateResponse fromJson(
        const platform::Json& json,
        const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

}  // namespace tessaline::core
