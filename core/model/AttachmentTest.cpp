/*
 * Checks the two attachment records, the one the service sends and the one tracked locally, and
 * the step from the first to the second. The JSON samples share the same ids and file names, and
 * single fields are then changed or removed so that each failure can be tied to one key. Status
 * names are tested both directly and through a whole local record.
 */
#include <gtest/gtest.h>

#include "core/model/AttachmentDownloadStatus.h"
#include "core/model/ContentAttachment.h"
#include "core/model/LocalAttachment.h"
#include "testing/support/ModelTesting.h"

namespace tessaline::core {
namespace {

using platform::DecodingError;
using testsupport::expectDecodingFailure;
using testsupport::expectRoundTrip;
using Kind = DecodingError::Kind;

// Holds no mime_type or size_bytes, so it also shows that these two may be absent.
const char* kService = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
    "content_item_id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","filename":"a.pdf",
    "storage_path":"org/a.pdf"})";

// Both arguments are pasted into the JSON text unescaped: status must need no escaping, and a
// non-empty extra must begin with a comma because it follows the last field.
std::string local(const std::string& status, const std::string& extra = "") {
    return R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
        "content_item_id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","filename":"a.pdf",
        "storage_path":"org/a.pdf","download_status":")" +
           status + R"(","synced_at":"2024-01-02T03:04:05.678Z")" + extra + "}";
}

TEST(AttachmentTest, ServiceAttachmentForms) {
    expectRoundTrip<ContentAttachment>(kService);
    expectRoundTrip<ContentAttachment>(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
        "content_item_id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","filename":"a.pdf",
        "storage_path":"org/a.pdf","mime_type":"application/pdf","size_bytes":1024})");
    auto json = platform::parseJson(kService);
    // Null reads like a missing size, whereas the text "1024" below is a type error and is not
    // converted to a number.
    json["size_bytes"] = nullptr;
    EXPECT_FALSE(ContentAttachment::fromJson(json).sizeBytes.has_value());
    json["size_bytes"] = "1024";
    expectDecodingFailure<ContentAttachment>(json.dump(), Kind::typeMismatch, "size_bytes");
    // Removes the bad size first, so that the missing storage_path is the only thing left to fail
    // on.
    json.erase("size_bytes");
    json.erase("storage_path");
    expectDecodingFailure<ContentAttachment>(json.dump(), Kind::keyNotFound, "storage_path");
}

TEST(AttachmentTest, LocalRecordStatusIsOneOfSixExactNames) {
    for (const char* name :
         {"pending", "downloaded", "uploading", "complete", "failed", "queued"}) {
        expectRoundTrip<LocalAttachment>(local(name));
        auto status = attachmentDownloadStatusFromString(name);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(toString(*status), name);
    }
    // Covers wrong case, an unknown name and an empty text; the record must report the failure
    // under the status key.
    for (const char* bad : {"Pending", "not_downloaded", ""}) {
        expectDecodingFailure<LocalAttachment>(local(bad), Kind::dataCorrupted, "download_status");
        EXPECT_FALSE(attachmentDownloadStatusFromString(bad).has_value());
    }
    expectRoundTrip<LocalAttachment>(
        local("downloaded",
              R"(,"local_filename":"a.pdf","last_accessed_at":"2024-01-02T03:04:05.000Z")"));
    auto json = platform::parseJson(local("pending"));
    // Shows that the sync time is required, unlike the two optional fields added just above.
    json.erase("synced_at");
    expectDecodingFailure<LocalAttachment>(json.dump(), Kind::keyNotFound, "synced_at");
}

TEST(AttachmentTest, LocalRecordFromServiceAttachmentStartsPending) {
    auto service = ContentAttachment::fromJson(platform::parseJson(kService));
    // The time is passed in and not read from a clock, so the record's sync time can be compared
    // exactly.
    auto when = *platform::parseISO8601("2024-05-06T07:08:09Z");
    auto record = LocalAttachment::fromContentAttachment(service, when);
    EXPECT_EQ(record.id, service.id);
    EXPECT_EQ(record.contentItemId, service.contentItemId);
    EXPECT_EQ(record.filename, "a.pdf");
    EXPECT_EQ(record.storagePath, "org/a.pdf");
    EXPECT_EQ(record.downloadStatus, AttachmentDownloadStatus::pending);
    // True if either field is set, so this one check requires both to be empty.
    EXPECT_FALSE(record.localFilename || record.lastAccessedAt);
    EXPECT_EQ(record.syncedAt, when);
}

}  // namespace
}  // namespace tessaline::core
