/*
 * Checks how ContentItem reads and writes JSON at its edges: absent optionals, nulls, number
 * limits, UUID case and malformed input. Most cases start from one minimal item and change a
 * single key through withKey or withoutKey, so a failure points at that key. Good input is judged
 * by the fields and by what toJson gives back, bad input by the kind and path of the error.
 */
#include <gtest/gtest.h>

#include "core/model/ContentItem.h"
#include "testing/support/ModelTesting.h"

namespace tessaline::core {
namespace {

using platform::DecodingError;
using testsupport::expectDecodingFailure;
using testsupport::expectRoundTrip;
using Kind = DecodingError::Kind;

// Holds just the seven required keys. The UUIDs are in upper case because they are written that
// way, so the round trip returns them unchanged.
const std::string kMinimal =
    R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","content_id":"TSK-GRO-000001",
    "type_key":"task","title":"Ship it","space_type":"unit",
    "space_id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","version":3})";

// The value is JSON text, so null gives a JSON null and a string must bring its own quotes. An
// existing key is replaced and a new one is added.
std::string withKey(const std::string& key, const std::string& value) {
    auto json = platform::parseJson(kMinimal);
    json[key] = platform::parseJson(value);
    return json.dump();
}

std::string withoutKey(const std::string& key) {
    auto json = platform::parseJson(kMinimal);
    json.erase(key);
    return json.dump();
}

TEST(ContentItemTest, MinimalItemHasEveryOptionalAbsentAndWritesBackItsSevenKeys) {
    ContentItem item = ContentItem::fromJson(platform::parseJson(kMinimal));
    EXPECT_EQ(item.contentId, "TSK-GRO-000001");
    EXPECT_EQ(item.version, 3);
    // The 15 optionals are joined by or, so a single one that is set makes the check fail.
    EXPECT_FALSE(item.slug || item.status || item.priority || item.assignedTo || item.body ||
                 item.metadata || item.dueDate || item.groupKey || item.contentHash ||
                 item.createdBy || item.createdAt || item.updatedBy || item.updatedAt ||
                 item.archivedAt || item.idempotencyKey);
    // Seven keys out of 22 shows that empty optionals are left out and not written as null.
    EXPECT_EQ(item.toJson().size(), 7U);
    expectRoundTrip<ContentItem>(kMinimal);
}

TEST(ContentItemTest, FullItemRoundTrips) {
    // Sets all 22 keys. The version is the largest signed 64-bit value, which a detour through a
    // double would round up to 2^63, and the metadata mixes an integer, a fraction, null and
    // nested objects.
    expectRoundTrip<ContentItem>(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
        "content_id":"TSK-GRO-000001","slug":"ship-it","type_key":"task","title":"Ship it",
        "status":"open","priority":"high","assigned_to":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",
        "body":"# Hello\n","metadata":{"n":1,"x":[1.5,null,{"k":"v"}],"e":{}},
        "due_date":"2025-03-01T00:00:00.000Z","group_key":"g","space_type":"unit",
        "space_id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","version":9223372036854775807,
        "content_hash":"abc","created_by":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",
        "created_at":"2024-01-02T03:04:05.678Z","updated_by":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",
        "updated_at":"2024-01-02T03:04:05.679Z","archived_at":"2024-01-03T00:00:00.000Z",
        "idempotency_key":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"})");
}

TEST(ContentItemTest, NullMeansAbsentAndEmptyMetadataStaysPresent) {
    // These keys cover the different optional readers: text, metadata, UUID and date.
    for (const char* key : {"slug", "metadata", "assigned_to", "due_date", "body"}) {
        ContentItem item = ContentItem::fromJson(platform::parseJson(withKey(key, "null")));
        EXPECT_FALSE(item.toJson().contains(key)) << key;
    }
    // Guards the presence test in encode: {} must come back as {} and not vanish as null does.
    ContentItem empty = ContentItem::fromJson(platform::parseJson(withKey("metadata", "{}")));
    ASSERT_TRUE(empty.metadata.has_value());
    EXPECT_TRUE(empty.metadata->empty());
    EXPECT_EQ(empty.toJson()["metadata"], platform::Json::object());
    // Lower-case UUIDs read; they are written in upper case.
    ContentItem lower = ContentItem::fromJson(
        platform::parseJson(withKey("id", R"("0f8fad5b-d9cb-469f-a165-70867728950e")")));
    EXPECT_EQ(lower.toJson()["id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
    // Metadata numbers keep their case: beyond the signed 64-bit range a
    // number is a double.
    ContentItem numbers = ContentItem::fromJson(platform::parseJson(
        withKey("metadata", R"({"min":-9223372036854775808,"max":9223372036854775807,
        "over":9223372036854775808,"top":18446744073709551615,"nested":[null]})")));
    EXPECT_EQ(numbers.metadata->at("min"), AnyCodableValue(INT64_MIN));
    EXPECT_EQ(numbers.metadata->at("max"), AnyCodableValue(INT64_MAX));
    // This is 2^63, one above INT64_MAX, and a double holds it exactly.
    EXPECT_EQ(numbers.metadata->at("over"), AnyCodableValue(9223372036854775808.0));
    // 2^64 - 1 has no exact double. The literal and the parsed number both round to 2^64, so they
    // compare equal.
    EXPECT_EQ(numbers.metadata->at("top"), AnyCodableValue(18446744073709551615.0));
    EXPECT_TRUE(numbers.metadata->at("nested").asArray().at(0).isNull());
    // Unknown keys are ignored and not written back.
    EXPECT_FALSE(ContentItem::fromJson(platform::parseJson(withKey("extra", "1")))
                     .toJson()
                     .contains("extra"));
}

TEST(ContentItemTest, MalformedItemsFailWhole) {
    struct Case {
        std::string json;
        Kind kind;
        std::string path;
    };
    // Each row gives the JSON, the expected kind and the key path. A missing required key is
    // keyNotFound, a null one valueNotFound. Another JSON kind, such as text or true for the
    // version, is typeMismatch; the right kind with an unusable value, such as 3.5, 2^63 or a UUID
    // one digit short, is dataCorrupted. The last row has an empty path because the outer value
    // itself is not an object.
    const Case cases[] = {
        {withoutKey("version"), Kind::keyNotFound, "version"},
        {withKey("version", "null"), Kind::valueNotFound, "version"},
        {withoutKey("title"), Kind::keyNotFound, "title"},
        {withKey("version", "3.5"), Kind::dataCorrupted, "version"},
        {withKey("version", R"("3")"), Kind::typeMismatch, "version"},
        {withKey("version", "true"), Kind::typeMismatch, "version"},
        {withKey("version", "9223372036854775808"), Kind::dataCorrupted, "version"},
        {withKey("id", R"("0F8FAD5B-D9CB-469F-A165-70867728950")"), Kind::dataCorrupted, "id"},
        {withKey("id", R"("{0F8FAD5B-D9CB-469F-A165-70867728950E}")"), Kind::dataCorrupted, "id"},
        {withKey("space_id", "null"), Kind::valueNotFound, "space_id"},
        {withKey("assigned_to", R"("abc")"), Kind::dataCorrupted, "assigned_to"},
        {withKey("slug", "5"), Kind::typeMismatch, "slug"},
        {withKey("due_date", R"("tomorrow")"), Kind::dataCorrupted, "due_date"},
        {withKey("metadata", "[]"), Kind::typeMismatch, "metadata"},
        {"[]", Kind::typeMismatch, ""},
    };
    for (const auto& c : cases)
        expectDecodingFailure<ContentItem>(c.json, c.kind, c.path);
}

}  // namespace
}  // namespace tessaline::core
