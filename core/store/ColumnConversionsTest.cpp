/*
 * Pins down the texts that domain values get in the store and what happens when a stored text
 * cannot be read. The first tests cover the helpers for dates, ids and JSON, and the later ones
 * take whole records through a write and a read. Many tests spoil single columns of a good record,
 * which shows whether that column costs the field, the row or neither. Values that are lost by
 * design are checked too, so a change in what is stored shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/store/ColumnConversions.h"
#include "testing/support/Builders.h"
#include "testing/support/StoreFixture.h"

namespace tessaline::core {
namespace {

using testsupport::instant;
using testsupport::uuid;

TEST(ColumnConversionsTest, DatesAreUtcWithExactlyThreeFractionDigits) {
    using namespace std::chrono;
    // The extra 999 microseconds tell cutting from rounding: rounded, the text would end in
    // ".679Z".
    platform::Instant instant = sys_days{year{2024} / 1 / 2} + 3h + 4min + 5s + 678ms + 999us;
    EXPECT_EQ(dateText(instant), "2024-01-02T03:04:05.678Z");
    EXPECT_EQ(dateFromText("2024-01-02T03:04:05.678Z"), instant - 999us);

    // The second text is a valid time and fails only because it has no fraction.
    const std::optional<std::string> unreadable[] = {std::nullopt, "2024-01-02T03:04:05Z",
                                                     "2024-01-02", "yesterday", ""};
    for (const auto& text : unreadable)
        EXPECT_EQ(dateFromText(text), std::nullopt) << *text;
}

TEST(ColumnConversionsTest, UuidsAreWrittenUpperAndReadInEitherCase) {
    auto id = *platform::Uuid::parse("6f1c2b7a-0d4e-4c3b-9a8f-1e2d3c4b5a69");
    // Parsed from lower case, so upper case in the result comes from the writer and not from the
    // input.
    EXPECT_EQ(uuidText(id), "6F1C2B7A-0D4E-4C3B-9A8F-1E2D3C4B5A69");
    EXPECT_EQ(uuidFromText("6f1c2b7a-0d4e-4c3b-9a8f-1e2d3c4b5a69"), id);
    EXPECT_EQ(uuidFromText("not-a-uuid"), std::nullopt);
}

TEST(ColumnConversionsTest, MetadataIsCompactSortedJsonWithEscapedSolidus) {
    // The keys are given out of order at both levels, so the expected text proves sorting inside
    // nested objects as well.
    Metadata metadata{
        {"b", 1}, {"a", "docs/plan"}, {"c", AnyCodableValue::Object{{"z", nullptr}, {"y", 2.5}}}};
    EXPECT_EQ(metadataJSONText(metadata), R"({"a":"docs\/plan","b":1,"c":{"y":2.5,"z":null}})");
    EXPECT_EQ(metadataFromJSONText(metadataJSONText(metadata)), metadata);
    // Empty metadata and absent metadata must stay different in the column: "{}" against no text.
    EXPECT_EQ(metadataJSONText(Metadata{}), "{}");
    EXPECT_EQ(metadataJSONText(std::nullopt), std::nullopt);
    // Only the solidus gets the extra escape; the non-ASCII letter is written as itself.
    EXPECT_EQ(compactJSONText(platform::Json::array({"a/b", "ü"})), "[\"a\\/b\",\"ü\"]");

    // "[1,2]" and "\"text\"" are valid JSON and are refused only because they are not objects.
    const std::optional<std::string> unreadable[] = {std::nullopt, "not json", "[1,2]", "\"text\"",
                                                     "{\"a\":"};
    for (const auto& text : unreadable) {
        EXPECT_EQ(metadataFromJSONText(text), std::nullopt) << text.value_or("NULL");
    }
}

TEST(ColumnConversionsTest, NonFiniteMetadataIsRefusedNamingTheValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Metadata metadata;
        std::string path;
    };
    // The second case nests an array in an object, and -inf sits at index 1, which gives "a.b[1]".
    // The quotes are part of the expected text, so a longer or shorter path does not match.
    const Case cases[] = {
        {{{"score", nan}}, "\"score\""},
        {{{"a", AnyCodableValue::Object{{"b", AnyCodableValue::Array{1, -inf}}}}}, "\"a.b[1]\""},
    };
    for (const auto& c : cases) {
        auto item = testsupport::makeItem(uuid(1));
        item.metadata = c.metadata;
        try {
            recordFromContentItem(item, std::nullopt);
            // Reached only when nothing was thrown; without it, a silent success would pass the
            // test.
            ADD_FAILURE() << "stored a non-finite number";
        } catch (const platform::EncodingError& error) {
            std::string text = error.what();
            EXPECT_NE(text.find(c.path), std::string::npos) << text;
            // The content id is added by recordFromContentItem, so finding it beside the path
            // shows that the inner message was wrapped and not replaced.
            EXPECT_NE(text.find("TSK-GRO-000001"), std::string::npos) << text;
        }
    }
}

TEST(ColumnConversionsTest, ContentItemRoundTripsExceptIdempotencyKeyAndSubMilliseconds) {
    using namespace std::chrono;
    ContentItem item = testsupport::makeItem(uuid(1), uuid(2));
    item.priority = "high";
    item.assignedTo = uuid(3);
    item.metadata = Metadata{{"tags", AnyCodableValue::Array{"x", "y"}}, {"n", 7}, {"ok", true}};
    item.dueDate = instant("2024-05-06T00:00:00.000Z");
    item.groupKey = "g";
    item.contentHash = "abc";
    item.createdBy = uuid(4);
    // 123456 microseconds are stored as ".123", so the last 456 are expected to be gone after
    // reading.
    item.createdAt = instant("2024-01-01T00:00:00.000Z") + 123456us;
    item.updatedBy = uuid(5);
    item.archivedAt = instant("2024-02-02T02:02:02.202Z");
    item.idempotencyKey = uuid(6);

    auto record = recordFromContentItem(item, uuid(7));
    EXPECT_EQ(record.orgId, uuidText(uuid(7)));
    auto back = contentItemFromRecord(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->idempotencyKey, std::nullopt);
    EXPECT_EQ(back->createdAt, instant("2024-01-01T00:00:00.123Z"));
    // The two values known to be lost are put back first. The JSON comparison then covers the
    // remaining fields at once and fails for any other difference.
    back->idempotencyKey = item.idempotencyKey;
    back->createdAt = item.createdAt;
    EXPECT_EQ(back->toJson(), item.toJson());
}

TEST(ColumnConversionsTest, UnreadableItemTextsDropTheRowOrTheField) {
    auto base = recordFromContentItem(testsupport::makeItem(uuid(1)), std::nullopt);

    // Each spoiled copy starts from the same good record, so a failure can only come from the one
    // column changed.
    auto badId = base;
    badId.id = "item-1";
    EXPECT_FALSE(contentItemFromRecord(badId));
    auto badSpace = base;
    badSpace.spaceId = "space";
    EXPECT_FALSE(contentItemFromRecord(badSpace));

    auto lowerId = base;
    lowerId.id = uuid(1).lower();
    EXPECT_EQ(contentItemFromRecord(lowerId)->id, uuid(1));

    // Three optional columns are broken together, and the row must still be read with its title
    // intact.
    auto fields = base;
    fields.assignedTo = "someone";
    fields.dueDate = "2024-01-02T03:04:05Z";
    fields.metadata = "{broken";
    auto item = contentItemFromRecord(fields);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->assignedTo, std::nullopt);
    EXPECT_EQ(item->dueDate, std::nullopt);
    EXPECT_EQ(item->metadata, std::nullopt);
    EXPECT_EQ(item->title, "Title");
}

TEST(ColumnConversionsTest, AttachmentStatusAndSyncTimeFallBack) {
    auto now = instant("2030-01-01T00:00:00.000Z");
    auto record = recordFromAttachment(testsupport::makeAttachment(uuid(1), uuid(2)));
    EXPECT_EQ(record.downloadStatus, "pending");
    EXPECT_EQ(record.syncedAt, "2024-03-01T00:00:00.000Z");
    EXPECT_EQ(record.lastAccessedAt, std::nullopt);

    // The status differs from the known word only in its capital letter, which is enough to make
    // it fall back to pending.
    record.downloadStatus = "Downloaded";
    record.syncedAt = "soon";
    record.lastAccessedAt = "never";
    auto attachment = attachmentFromRecord(record, now);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->downloadStatus, AttachmentDownloadStatus::pending);
    EXPECT_EQ(attachment->syncedAt, now);
    EXPECT_EQ(attachment->lastAccessedAt, std::nullopt);

    record.downloadStatus = "queued";
    EXPECT_EQ(attachmentFromRecord(record, now)->downloadStatus, AttachmentDownloadStatus::queued);
    // An unreadable owner id drops the attachment even though its own id is still good.
    record.contentItemId = "item";
    EXPECT_FALSE(attachmentFromRecord(record, now));
}

TEST(ColumnConversionsTest, MembersInTheirTwoSavedForms) {
    OrgMember member{.id = uuid(1),
                     .userId = uuid(2),
                     .orgId = uuid(3),
                     .role = "admin",
                     .username = "ada",
                     .scopeCode = "ADA"};
    // The organisation passed in differs from the member's own, so the check below shows which one
    // wins. The display name is left unset to bring out the user name.
    auto reply = memberRecordFromReply(member, uuid(9));
    EXPECT_EQ(reply.userId, uuidText(uuid(2)));
    EXPECT_EQ(reply.orgId, uuidText(uuid(9)));
    EXPECT_EQ(reply.displayName, "ada");
    // The member has no active flag set, and absent is stored as active.
    EXPECT_EQ(reply.isActive, 1);
    auto list = memberRecordFromList(member);
    EXPECT_EQ(list.userId, uuidText(uuid(2)));
    EXPECT_EQ(list.orgId, uuidText(uuid(3)));
    EXPECT_EQ(list.displayName, std::nullopt);

    member.isActive = false;
    EXPECT_EQ(memberRecordFromList(member).isActive, 0);

    // Only 1 means active, so a stray 2 reads as inactive rather than as true.
    reply.isActive = 2;
    reply.orgId = "org";
    auto back = memberFromRecord(reply);
    EXPECT_EQ(back.isActive, false);
    EXPECT_EQ(back.orgId, std::nullopt);
    EXPECT_EQ(back.userId, uuid(2));
    reply.userId = "user";
    EXPECT_EQ(memberFromRecord(reply).userId, std::nullopt);
    EXPECT_EQ(back.id, uuid(1));
    reply.id = "member";
    // With an unreadable id, each read makes up a new random one, so two reads of the same record
    // must differ.
    EXPECT_NE(memberFromRecord(reply).id, memberFromRecord(reply).id);
}

TEST(ColumnConversionsTest, CapabilityFlagsDefaultToActiveAndZero) {
    // Neither the flag nor the sort order is set, so the values read back below are the stored
    // defaults and no longer absent.
    CapabilityDefinition capability{.capType = "agent", .slug = "helper", .displayName = "Helper"};
    auto record = recordFromCapability(capability);
    EXPECT_EQ(record.isActive, 1);
    EXPECT_EQ(record.sortOrder, 0);
    auto back = capabilityFromRecord(record);
    EXPECT_EQ(back.isActive, true);
    EXPECT_EQ(back.sortOrder, 0);
}

TEST(ColumnConversionsTest, ContentTypeColumnsReadBackOrGoAbsent) {
    ContentTypeDefinition definition{.typeKey = "task", .typeCode = "TSK", .displayName = "Task"};
    definition.schema = AnyCodableValue(AnyCodableValue::Object{{"type", "object"}});
    definition.statuses = std::vector<std::string>{"todo", "done"};
    // Set only to show that it is not stored: it must be absent after the round trip.
    definition.fieldDefinitions = AnyCodableValue(1);
    auto record = recordFromContentType(definition);
    EXPECT_EQ(record.schema, R"({"type":"object"})");
    EXPECT_EQ(record.statuses, R"(["todo","done"])");
    EXPECT_EQ(record.groups, std::nullopt);
    auto back = contentTypeFromRecord(record);
    EXPECT_EQ(back.schema, definition.schema);
    EXPECT_EQ(back.statuses, definition.statuses);
    EXPECT_EQ(back.fieldDefinitions, std::nullopt);

    // Three ways to be unreadable: plain text in a list column, a JSON list of numbers, and plain
    // text in the schema. Each costs only its own field, and the display name remains.
    record.statuses = "todo, done";
    record.groups = "[1, 2]";
    record.schema = "nonsense";
    back = contentTypeFromRecord(record);
    EXPECT_EQ(back.statuses, std::nullopt);
    EXPECT_EQ(back.groups, std::nullopt);
    EXPECT_EQ(back.schema, std::nullopt);
    EXPECT_EQ(back.displayName, "Task");
}

}  // namespace
}  // namespace tessaline::core
