/*
 * Turns domain values into store records and records back into domain values. The small text
 * helpers for ids, dates and JSON come first, and the record functions below are built from them.
 * On the way out, a number or string that has no JSON form stops the write with an EncodingError.
 * On the way in, unreadable text becomes an absent field, a fallback value or no result, depending
 * on how much the value depends on it. Some fields have no column, so a round trip does not
 * restore them.
 */
#include "core/store/ColumnConversions.h"

#include <cmath>

namespace tessaline::core {

using platform::Instant;
using platform::Json;
using platform::Uuid;

namespace {

// An absent flag counts as set: comparing an empty optional with false gives false, so only an
// explicit false is stored as 0. Readers test for exactly 1.
std::int64_t flag(const std::optional<bool>& value) {
    return value == false ? 0 : 1;
}

// The key path of the first non-finite number inside a value, such as
// "scores[2]"; nothing when every number is finite.
std::optional<std::string> nonFinitePath(const AnyCodableValue& value, const std::string& path) {
    switch (value.kind()) {
        // Only doubles can be non-finite, so the other scalar kinds fall through to the default
        // and count as finite.
        case AnyCodableValue::Kind::double_:
            if (!std::isfinite(value.asDouble()))
                return path;
            return std::nullopt;
        case AnyCodableValue::Kind::array: {
            const auto& array = value.asArray();
            for (std::size_t index = 0; index < array.size(); ++index) {
                // The path grows on the way down and is returned unchanged on the way up. For
                // {"a":{"b":[1,-inf]}} it goes from "" to "a", then "a.b", then "a.b[1]".
                auto found = nonFinitePath(array[index], path + "[" + std::to_string(index) + "]");
                if (found)
                    return found;
            }
            return std::nullopt;
        }
        case AnyCodableValue::Kind::object:
            for (const auto& [key, element] : value.asObject()) {
                // At the root the path is empty and the key stands alone, which avoids a leading
                // dot.
                auto found = nonFinitePath(element, path.empty() ? key : path + "." + key);
                if (found)
                    return found;
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// Reads a list of strings as all or nothing. "[]" gives an empty list, while absent text, broken
// JSON or a single element of another type gives no list.
std::optional<std::vector<std::string>> stringListFromJSONText(const OptionalText& text) {
    if (!text)
        return std::nullopt;
    // With exceptions off, broken text gives a discarded value. That value is not an array, so the
    // next check covers both cases.
    Json json = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_array())
        return std::nullopt;
    std::vector<std::string> values;
    for (const auto& element : json) {
        // "[1, 2]" ends here at its first element. Skipping such elements instead would return a
        // shortened list that looks complete.
        if (!element.is_string())
            return std::nullopt;
        values.push_back(element.get<std::string>());
    }
    return values;
}

std::optional<AnyCodableValue> anyFromJSONText(const OptionalText& text) {
    if (!text)
        return std::nullopt;
    Json json = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // This separates broken text from the JSON text "null", which parses and goes on to the
    // conversion below.
    if (json.is_discarded())
        return std::nullopt;
    // Valid JSON can still be refused by the conversion. The error is turned into an absent value
    // because reading a column must not throw.
    try {
        return AnyCodableValue::fromJson(json);
    } catch (const platform::DecodingError&) {
        return std::nullopt;
    }
}

}  // namespace

// Parsing accepts either letter case but writing uses upper case only, so one id always gives the
// same column text.
std::string uuidText(const Uuid& uuid) {
    return uuid.upper();
}

std::optional<std::string> uuidText(const std::optional<Uuid>& uuid) {
    if (!uuid)
        return std::nullopt;
    return uuid->upper();
}

std::optional<Uuid> uuidFromText(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // Unreadable text ends the same way as absent text, so callers cannot tell the two apart.
    return Uuid::parse(*text);
}

std::string dateText(Instant instant) {
    // Three digits are written even when they are zeros, because dateFromText refuses text without
    // a fraction. Anything finer than a millisecond is lost: 678 ms and 999 us become ".678".
    return platform::formatISO8601(instant, platform::FractionDigits::three);
}

std::optional<std::string> dateText(const std::optional<Instant>& instant) {
    if (!instant)
        return std::nullopt;
    return dateText(*instant);
}

std::optional<Instant> dateFromText(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    // A time without a fraction, such as "2024-01-02T03:04:05Z", reads as absent. A column filled
    // by other means must therefore carry the fraction.
    return platform::parseISO8601(*text, platform::FractionRule::required);
}

std::string compactJSONText(const Json& value) {
    // This has to run before dump, which writes a non-finite number as null instead of failing.
    platform::requireFinite(value);
    std::string compact;
    // dump throws on strings that are not valid UTF-8. The error is changed to EncodingError so
    // callers have one type to catch, as recordFromContentItem does.
    try {
        compact = value.dump();
    } catch (const Json::type_error& error) {
        throw platform::EncodingError(std::string("Unable to write JSON text: ") + error.what());
    }
    // A solidus only occurs inside strings, so every one of them is escaped.
    std::string text;
    // The reserved size is a lower bound, since each solidus adds one character: "a/b" grows to
    // "a\/b". A JSON parser reads both forms as the same string.
    text.reserve(compact.size());
    for (char c : compact) {
        if (c == '/')
            text += '\\';
        text += c;
    }
    return text;
}

std::optional<std::string> metadataJSONText(const std::optional<Metadata>& metadata) {
    if (!metadata)
        return std::nullopt;
    AnyCodableValue object(*metadata);
    // Checked here as well as in compactJSONText because only this walk produces a key path for
    // the message.
    if (auto path = nonFinitePath(object, "")) {
        throw platform::EncodingError("Metadata cannot be stored: the value at \"" + *path +
                                      "\" is not a finite number.");
    }
    return compactJSONText(object.toJson());
}

std::optional<Metadata> metadataFromJSONText(const std::optional<std::string>& text) {
    auto value = anyFromJSONText(text);
    // Metadata must be an object. Valid JSON of another kind, such as "[1,2]", is treated like
    // unreadable text.
    if (!value || !value->isObject())
        return std::nullopt;
    return value->asObject();
}

// ---- content items ----

ContentItemRecord recordFromContentItem(const ContentItem& item, const std::optional<Uuid>& orgId) {
    std::optional<std::string> metadata;
    // The metadata is converted ahead of the record so that a refusal can be rethrown with the
    // item's content id and UUID. The inner message only names the key within the metadata.
    try {
        metadata = metadataJSONText(item.metadata);
    } catch (const platform::EncodingError& error) {
        throw platform::EncodingError("Content item " + item.contentId + " (" + uuidText(item.id) +
                                      "): " + error.what());
    }
    // Filled by position, in the field order of the record. Many neighbours are texts, so a
    // misplaced line can compile and still store values in the wrong columns.
    return {uuidText(item.id),
            item.contentId,
            item.slug,
            item.typeKey,
            item.title,
            item.status,
            item.priority,
            uuidText(item.assignedTo),
            item.body,
            std::move(metadata),
            dateText(item.dueDate),
            item.groupKey,
            item.spaceType,
            uuidText(item.spaceId),
            item.version,
            item.contentHash,
            uuidText(item.createdBy),
            dateText(item.createdAt),
            uuidText(item.updatedBy),
            dateText(item.updatedAt),
            dateText(item.archivedAt),
            uuidText(orgId)};
}

std::optional<ContentItem> contentItemFromRecord(ContentItemRecord record) {
    // An item without a readable id or space id has no usable identity, so the whole row gives
    // nothing. Other unreadable texts only leave their own field absent.
    auto id = Uuid::parse(record.id);
    auto spaceId = Uuid::parse(record.spaceId);
    if (!id || !spaceId)
        return std::nullopt;
    // The plain texts are moved out of the by-value record, while ids, dates and metadata are
    // parsed from theirs. The final absent value is the idempotency key, which is not stored. The
    // record's organisation id is not carried into the item.
    return ContentItem{*id,
                       std::move(record.contentId),
                       std::move(record.slug),
                       std::move(record.typeKey),
                       std::move(record.title),
                       std::move(record.status),
                       std::move(record.priority),
                       uuidFromText(record.assignedTo),
                       std::move(record.body),
                       metadataFromJSONText(record.metadata),
                       dateFromText(record.dueDate),
                       std::move(record.groupKey),
                       std::move(record.spaceType),
                       *spaceId,
                       record.version,
                       std::move(record.contentHash),
                       uuidFromText(record.createdBy),
                       dateFromText(record.createdAt),
                       uuidFromText(record.updatedBy),
                       dateFromText(record.updatedAt),
                       dateFromText(record.archivedAt),
                       std::nullopt};
}

// ---- attachments ----

ContentAttachmentRecord recordFromAttachment(const LocalAttachment& attachment) {
    return {uuidText(attachment.id),
            uuidText(attachment.contentItemId),
            attachment.filename,
            attachment.storagePath,
            attachment.mimeType,
            attachment.sizeBytes,
            attachment.localFilename,
            toString(attachment.downloadStatus),
            dateText(attachment.lastAccessedAt),
            dateText(attachment.syncedAt)};
}

std::optional<LocalAttachment> attachmentFromRecord(const ContentAttachmentRecord& record,
                                                    Instant now) {
    // Both ids are required, because an attachment must be tied to its content item.
    auto id = Uuid::parse(record.id);
    auto contentItemId = Uuid::parse(record.contentItemId);
    if (!id || !contentItemId)
        return std::nullopt;
    // An unknown status falls back to pending, and so does a known one in other letter case, such
    // as "Downloaded". A missing or unreadable sync time becomes the caller's now, while the last
    // access time may simply be absent.
    return LocalAttachment{*id,
                           *contentItemId,
                           record.filename,
                           record.storagePath,
                           record.mimeType,
                           record.sizeBytes,
                           record.localFilename,
                           attachmentDownloadStatusFromString(record.downloadStatus)
                               .value_or(AttachmentDownloadStatus::pending),
                           dateFromText(record.lastAccessedAt),
                           dateFromText(record.syncedAt).value_or(now)};
}

// ---- content types ----

ContentTypeRecord recordFromContentType(const ContentTypeDefinition& definition) {
    // Keeps an absent list apart from an empty one: the first stays absent, the second is stored
    // as "[]".
    auto listText = [](const std::optional<std::vector<std::string>>& list) -> OptionalText {
        if (!list)
            return std::nullopt;
        return compactJSONText(Json(*list));
    };
    std::optional<std::string> schema;
    if (definition.schema) {
        // The schema gets the same path check as metadata, and the message adds the type key so
        // the failing definition can be found among several.
        if (auto path = nonFinitePath(*definition.schema, "")) {
            throw platform::EncodingError("Content type " + definition.typeKey +
                                          " cannot be stored: the schema value at \"" + *path +
                                          "\" is not a finite number.");
        }
        schema = compactJSONText(definition.schema->toJson());
    }
    return {definition.typeKey,         definition.typeCode,
            definition.displayName,     definition.icon,
            std::move(schema),          listText(definition.statuses),
            listText(definition.groups)};
}

ContentTypeDefinition contentTypeFromRecord(const ContentTypeRecord& record) {
    // Each JSON column is read on its own, so a broken schema still leaves the names and lists
    // usable. The last value, the field definitions, has no column and reads as absent.
    return {record.typeKey,
            record.typeCode,
            record.displayName,
            record.icon,
            anyFromJSONText(record.schema),
            stringListFromJSONText(record.statuses),
            stringListFromJSONText(record.groups),
            std::nullopt};
}

// ---- spaces ----

SpaceRecord recordFromSpace(const Space& space, const Uuid& orgId) {
    // The organisation comes from the caller, and spaceFromRecord does not hand it back.
    return {space.spaceType, uuidText(space.spaceId), space.spaceName, space.permission,
            space.slug,      space.scopeCode,         uuidText(orgId)};
}

std::optional<Space> spaceFromRecord(const SpaceRecord& record) {
    // Only the id can make a space unreadable, since the other columns are taken over as they are.
    auto spaceId = Uuid::parse(record.spaceId);
    if (!spaceId)
        return std::nullopt;
    return Space{record.spaceType, *spaceId,         record.spaceName, record.permission,
                 record.slug,      record.scopeCode, std::nullopt};
}

// ---- members ----

MemberRecord memberRecordFromList(const OrgMember& member) {
    // The join time is not stored, so memberFromRecord leaves it absent. A missing active flag is
    // saved as 1.
    return {.id = uuidText(member.id),
            .userId = uuidText(member.userId),
            .orgId = uuidText(member.orgId),
            .username = member.username,
            .displayName = member.displayName,
            .role = member.role,
            .scopeCode = member.scopeCode,
            .isActive = flag(member.isActive),
            .title = member.title};
}

// The user id is kept: the workspace guide marks the signed-in member's own
// row by it. The reply's member belongs to the synced organisation and is
// shown by its user name when it has no display name.
MemberRecord memberRecordFromReply(const OrgMember& member, const Uuid& orgId) {
    // Starts from the list form and replaces two fields, so a column added there is also filled
    // here. The fallback applies only to an absent display name; an empty one is kept.
    MemberRecord record = memberRecordFromList(member);
    record.orgId = uuidText(orgId);
    record.displayName = member.displayName.value_or(member.username);
    return record;
}

OrgMember memberFromRecord(const MemberRecord& record) {
    // A member is returned even when the id text is unreadable, with a random id in its place.
    // Reading the same row twice then gives two different ids, so such an id cannot be used to
    // find the row again.
    return {.id = Uuid::parse(record.id).value_or(Uuid::random()),
            .userId = uuidFromText(record.userId),
            .orgId = uuidFromText(record.orgId),
            .role = record.role,
            .username = record.username,
            .displayName = record.displayName,
            .title = record.title,
            .scopeCode = record.scopeCode,
            .joinedAt = std::nullopt,
            .isActive = record.isActive == 1};
}

// ---- capabilities ----

CapabilityRecord recordFromCapability(const CapabilityDefinition& capability) {
    // Absent values do not survive storage: a missing active flag becomes 1 and a missing sort
    // order 0. The space id is passed on as it is, without the UUID conversion used elsewhere.
    return {capability.capType,
            capability.slug,
            capability.displayName,
            capability.description,
            capability.definition,
            flag(capability.isActive),
            capability.sortOrder.value_or(0),
            capability.spaceType,
            capability.spaceId};
}

CapabilityDefinition capabilityFromRecord(const CapabilityRecord& record) {
    // The flag and sort order come back as present values even where the original had none. A
    // stored flag other than 1 reads as inactive.
    return {record.capType,     record.slug,       record.displayName,
            record.description, record.definition, record.isActive == 1,
            record.sortOrder,   record.spaceType,  record.spaceId};
}

// ---- onboarding ----

OnboardingStateRecord recordFromOnboarding(const Uuid& memberId, const OnboardingInfo& onboarding) {
    // The member id ties the row to its member and lives only in the record; onboardingFromRecord
    // returns the progress without it.
    return {uuidText(memberId),
            onboarding.status,
            onboarding.currentStep,
            onboarding.role,
            onboarding.stepsCompleted,
            onboarding.stepsTotal,
            onboarding.postOnboardingInteractions};
}

OnboardingInfo onboardingFromRecord(const OnboardingStateRecord& record) {
    return {record.status,         record.currentStep, record.role,
            record.stepsCompleted, record.stepsTotal,  record.postOnboardingInteractions};
}

// ---- dirty files ----

std::optional<DirtyFile> dirtyFileFromRecord(const DirtyFileRecord& record) {
    // The detection time is required here, so unreadable text drops the entry instead of leaving a
    // field absent.
    auto detectedAt = dateFromText(record.detectedAt);
    if (!detectedAt)
        return std::nullopt;
    return DirtyFile{record.path, record.changeType, *detectedAt};
}

}  // namespace tessaline::core
