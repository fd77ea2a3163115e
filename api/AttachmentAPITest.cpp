/*
 * Exercises AttachmentAPI against the test cloud, which records requests and can be scripted to
 * give a chosen reply. The fixture tests follow signed URLs, downloads and uploads from the call
 * to the recorded request and the file on disk, including refusals, bad URLs and broken transfers.
 * The plain tests at the end need no cloud: they check the multipart bytes and the extension table
 * directly through the static methods.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "api/AttachmentAPI.h"
#include "testing/main/TempDir.h"
#include "testing/support/APITesting.h"

namespace tessaline::api {
namespace {

using platform::Json;
using testsupport::CannedReply;

class AttachmentAPITest : public APITest {
  protected:
    // Members are initialized in declaration order: the client comes from the base fixture, and
    // the item needs the space declared above it.
    AttachmentAPI api{client};
    core::Space space = cloud.addSpace("unit", "Growth");
    core::ContentItem item = cloud.createItem(space, "task", "With files");
    testsupport::TempDir temp;
};

TEST_F(AttachmentAPITest, SignedURLPathCarriesTheUpperCaseId) {
    auto attachment = cloud.addAttachment(item.id, "plan.pdf", "%PDF", "application/pdf");
    // Parsing the id from its lower-case form shows that the upper case in the path comes from
    // getAttachmentURL and not from how the id was written.
    auto lower = *platform::Uuid::parse(attachment.id.lower());
    AttachmentURLResponse reply = api.getAttachmentURL(lower);
    EXPECT_EQ(only("attachment-url").path, "/functions/v1/attachment-url/" + attachment.id.upper());
    EXPECT_EQ(reply.filename, "plan.pdf");
    EXPECT_EQ(reply.mimeType, "application/pdf");
    // The four bytes are those of "%PDF".
    EXPECT_EQ(reply.sizeBytes, 4);

    // The reply has a url but no filename, which is a required field, so decoding fails although
    // the status is 200.
    cloud.script("attachment-url", CannedReply::json(200, {{"url", "https://x"}}));
    EXPECT_THROW(api.getAttachmentURL(lower), platform::DecodingError);
    cloud.script("attachment-url", CannedReply::json(404, {{"error", "Attachment not found"}}));
    EXPECT_EQ(expectAPIError([&] { api.getAttachmentURL(lower); }).errorDescription(),
              "Server error (404): Attachment not found");
}

TEST_F(AttachmentAPITest, DownloadFetchesTheSignedURLWithNoHeadersOfOurs) {
    client->setAccessToken("secret-token");
    // The length is given because the text holds a zero byte that would otherwise end it: 6 + 1 +
    // 2 + 6 makes 15.
    std::string bytes("binary\0\r\n--data", 15);
    auto attachment = cloud.addAttachment(item.id, "blob.bin", bytes);
    // The folders deep and er do not exist yet, so the download has to create them.
    auto destination = temp / "deep/er/blob.bin";

    api.download(attachment.id, destination);
    EXPECT_EQ(testsupport::readFile(destination), bytes);
    auto fetched = only("signed-download");
    // The token set above must reach the service's own endpoint but not the signed URL, which is
    // fetched without the client's headers.
    EXPECT_EQ(fetched.header("Authorization"), std::nullopt);
    EXPECT_EQ(fetched.header("X-Client-Info"), std::nullopt);
    EXPECT_EQ(only("attachment-url").header("Authorization"), "Bearer secret-token");

    // Again: the file is replaced, nothing else is left in the folder.
    cloud.script("signed-download", CannedReply::text(200, "second"));
    api.download(attachment.id, destination);
    EXPECT_EQ(testsupport::readFile(destination), "second");
    // A single directory entry means that the temporary file used during the transfer is gone
    // after the replacement.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp / "deep/er"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(AttachmentAPITest, FailedDownloadsLeaveNoFile) {
    auto attachment = cloud.addAttachment(item.id, "a.txt", "abc");
    auto destination = temp / "a.txt";

    // Here the URL request succeeds and the signed URL itself is refused. The reply's own
    // "expired" text is not passed on; the error carries the fixed message and no body.
    cloud.script("signed-download", CannedReply::json(403, {{"error", "expired"}}));
    APIError refused = expectAPIError([&] { api.download(attachment.id, destination); });
    EXPECT_EQ(refused.statusCode(), 403);
    EXPECT_EQ(refused.message(), "Download failed");
    EXPECT_EQ(refused.body(), std::nullopt);
    EXPECT_EQ(refused.errorDescription(), "Server error (403): Download failed");

    // Each string decodes well as a url field, so it is the URL check in download that rejects it.
    for (const char* url : {"", "not a url", "ftp://host/file", "/relative"}) {
        cloud.script("attachment-url", CannedReply::json(200, {{"url", url}, {"filename", "a"}}));
        EXPECT_EQ(
            expectAPIError([&] { api.download(attachment.id, destination); }).errorDescription(),
            "Invalid server response")
            << url;
    }

    // A transfer that breaks off is a transport failure and not an APIError, even though its
    // status was 200. The folder check after it covers the earlier failures too, as they all share
    // one destination.
    cloud.script("signed-download", CannedReply::truncated(200, std::string(5000, 'x'), 100));
    EXPECT_THROW(api.download(attachment.id, destination), platform::HttpTransportError);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST_F(AttachmentAPITest, UploadSendsOneMultipartBodyAndReturnsTheAttachment) {
    // The content holds line breaks, a line that looks like a boundary and a zero byte, so a body
    // that was cut at any of these would not come back as the same 31 bytes.
    std::string bytes("%PDF-1.7\r\n--Boundary-fake\r\n\0end", 31);
    testsupport::writeFile(temp / "Report.PDF", bytes);

    core::ContentAttachment attachment = api.upload(item.id, temp / "Report.PDF");

    EXPECT_EQ(attachment.contentItemId, item.id);
    EXPECT_EQ(attachment.filename, "Report.PDF");
    EXPECT_EQ(attachment.mimeType, "application/pdf");
    EXPECT_EQ(attachment.sizeBytes, 31);
    EXPECT_EQ(cloud.attachmentBytes(attachment.id), bytes);

    auto request = only("upload-attachment");
    std::string contentType = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=Boundary-";
    ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    // "Boundary-" has 9 characters, so stepping back 9 from the end of the prefix keeps that word
    // in the boundary, and substr(9) below leaves just the UUID.
    std::string boundary = contentType.substr(prefix.size() - 9);
    EXPECT_TRUE(platform::Uuid::parse(boundary.substr(9)));
    EXPECT_EQ(boundary.substr(9), platform::Uuid::parse(boundary.substr(9))->upper());
    ASSERT_EQ(request.parts.size(), 2u);
    // Indexing the parts by name keeps the checks independent of their order; the exact order is
    // fixed by the byte-level test further down.
    std::map<std::string, testsupport::MultipartPart> parts;
    for (const auto& part : request.parts)
        parts[part.name] = part;
    EXPECT_EQ(parts["content_item_id"].content, item.id.upper());
    EXPECT_EQ(parts["file"].filename, "Report.PDF");
    EXPECT_EQ(parts["file"].contentType, "application/pdf");
    EXPECT_EQ(parts["file"].content, bytes);
    // Rebuilding the body with the boundary that was sent gives the expected length, so stray or
    // missing bytes around the parts would show.
    EXPECT_EQ(request.header("Content-Length"),
              std::to_string(
                  AttachmentAPI::multipartBody(boundary, item.id, "Report.PDF", bytes).size()));
}

TEST_F(AttachmentAPITest, UploadBoundariesDifferAndA401ResendsTheSameBody) {
    testsupport::writeFile(temp / "notes", "n");
    // The scripted 401 makes the client ask this handler for a new token and send the request
    // again.
    client->setTokenRefreshHandler([](const std::string&) { return std::string("fresh"); });
    cloud.script("upload-attachment", CannedReply::json(401, {{"error", "expired"}}));
    api.upload(item.id, temp / "notes");
    api.upload(item.id, temp / "notes");

    auto uploads = cloud.requests("upload-attachment");
    // Two calls give three requests: the refused one, its resend with the fresh token, and the
    // second upload. The first two must match in boundary and parts, while the third has a
    // boundary of its own.
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].header("Content-Type"), uploads[1].header("Content-Type"));
    EXPECT_EQ(uploads[0].header("Content-Length"), uploads[1].header("Content-Length"));
    ASSERT_EQ(uploads[0].parts.size(), uploads[1].parts.size());
    for (std::size_t i = 0; i < uploads[0].parts.size(); ++i) {
        EXPECT_EQ(uploads[0].parts[i].name, uploads[1].parts[i].name);
        EXPECT_EQ(uploads[0].parts[i].filename, uploads[1].parts[i].filename);
        EXPECT_EQ(uploads[0].parts[i].content, uploads[1].parts[i].content);
    }
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer fresh");
    EXPECT_NE(uploads[1].header("Content-Type"), uploads[2].header("Content-Type"));
    for (const auto& upload : uploads) {
        for (const auto& part : upload.parts) {
            if (part.name == "file") {
                // The file is called "notes", with no extension to look up, so the default type
                // applies.
                EXPECT_EQ(part.contentType, "application/octet-stream");
            }
        }
    }
}

TEST_F(AttachmentAPITest, UploadFailures) {
    // The file is read before anything is posted, so a missing file throws the filesystem's own
    // error and no request goes out.
    EXPECT_THROW(api.upload(item.id, temp / "missing.txt"), std::filesystem::filesystem_error);
    EXPECT_TRUE(cloud.requests().empty());

    testsupport::writeFile(temp / "a.txt", "a");
    // A random id belongs to no item in the cloud, so the refusal comes from the service and its
    // text reaches the caller.
    EXPECT_EQ(expectAPIError([&] {
                  api.upload(platform::Uuid::random(), temp / "a.txt");
              }).errorDescription(),
              "Server error (404): Item not found");
    cloud.script("upload-attachment", CannedReply::json(200, {{"id", "x"}}));
    EXPECT_THROW(api.upload(item.id, temp / "a.txt"), platform::DecodingError);
}

TEST(AttachmentMultipart, BodyIsExactlyTheTwoParts) {
    auto id = *platform::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    std::string bytes("A\0B", 3);
    EXPECT_EQ(
        AttachmentAPI::multipartBody("Boundary-X", id, "photo.JPG", bytes),
        std::string("--Boundary-X\r\n"
                    "Content-Disposition: form-data; name=\"content_item_id\"\r\n\r\n"
                    "0F8FAD5B-D9CB-469F-A165-70867728950E\r\n"
                    "--Boundary-X\r\n"
                    "Content-Disposition: form-data; name=\"file\"; filename=\"photo.JPG\"\r\n"
                    "Content-Type: image/jpeg\r\n\r\n") +
            bytes + "\r\n--Boundary-X--\r\n");
}

TEST(AttachmentMultipart, FileNameCannotBreakTheHeader) {
    auto id = *platform::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The quote and backslash gain a backslash each and both line breaks vanish, which leaves the
    // injected header as harmless text within the name. The type is still text/plain, since the
    // extension is .txt.
    std::string body =
        AttachmentAPI::multipartBody("B", id, "a\"b\\c\r\nContent-Type: text/html\r\n.txt", "x");
    EXPECT_NE(body.find("filename=\"a\\\"b\\\\cContent-Type: text/html.txt\"\r\n"
                        "Content-Type: text/plain\r\n\r\nx"),
              std::string::npos)
        << body;
}

// The lookup ignores case but needs the whole extension: "JPEG" matches, while "htm" does not
// match "html" and gets the default.
TEST(AttachmentMimeType, TableByLowerCasedExtension) {
    struct Case {
        const char* extension;
        const char* type;
    } cases[] = {
        {"pdf", "application/pdf"},
        {"PDF", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"JPEG", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
        {"txt", "text/plain"},
        {"md", "text/markdown"},
        {"json", "application/json"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"htm", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"zip", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AttachmentAPI::mimeType(c.extension), c.type) << c.extension;
}

}  // namespace
}  // namespace tessaline::api
