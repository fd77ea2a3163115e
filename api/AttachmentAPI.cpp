/*
 * Moves attachment files between disk and the cloud service. A download takes two steps: the API
 * client fetches a signed URL for the id, then the shared plain session fetches that URL straight
 * to the destination. An upload reads the whole file, wraps it in a two-part multipart body under
 * a fresh random boundary, and posts it through the client, which decodes the new attachment from
 * the reply. The content type of the file part comes from a fixed table of extensions.
 */
#include "api/AttachmentAPI.h"

#include <algorithm>
#include <cctype>

#include "platform/fs/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/http/URLEncoding.h"

namespace tessaline::api {
namespace {

// The reply of upload-attachment.
struct UploadResponse {
    // The attachment is nested under its own key, which must be present: a reply such as {"id":
    // "x"} ends in a DecodingError.
    core::ContentAttachment attachment;

    static UploadResponse decode(const platform::ObjectReader& reader) {
        return UploadResponse{
            core::ContentAttachment::decode(reader.required("attachment").asObject())};
    }
};

// A file name inside the quoted filename parameter: a quote or backslash is
// escaped and line breaks are dropped, so no name can end the parameter early
// or start a header of its own.
std::string quotedFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // For example, a"b becomes a\"b, while a name split by a line break is joined into one line.
    for (char c : name) {
        if (c == '\r' || c == '\n')
            continue;
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

AttachmentURLResponse AttachmentURLResponse::decode(const platform::ObjectReader& reader) {
    return AttachmentURLResponse{
        reader.string("url"),
        reader.string("filename"),
        reader.optionalString("mime_type"),
        reader.optionalInt64("size_bytes"),
    };
}

platform::Json AttachmentURLResponse::toJson() const {
    platform::ObjectWriter writer;
    writer.set("url", url);
    writer.set("filename", filename);
    writer.set("mime_type", mimeType);
    writer.set("size_bytes", sizeBytes);
    return writer.take();
}

AttachmentURLResponse AttachmentAPI::getAttachmentURL(const platform::Uuid& attachmentId) const {
    return client->decodeReply<AttachmentURLResponse>(
        client->get("attachment-url/" + attachmentId.upper()));
}

void AttachmentAPI::download(const platform::Uuid& attachmentId,
                             const std::filesystem::path& destination) const {
    AttachmentURLResponse signedURL = getAttachmentURL(attachmentId);
    // The URL comes from a reply, so it is checked before any fetch; an empty, relative or ftp
    // address ends here as invalidResponse.
    if (!platform::isValidHTTPURL(signedURL.url))
        throw APIError::invalidResponse();
    platform::HttpRequest request;
    request.url = signedURL.url;
    platform::HttpResponse response =
        platform::HttpSession::shared().download(request, destination);
    // A refusal comes back from the session as an ordinary response, so the status is tested here.
    // The error keeps the code, such as 403, but no body.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw APIError::httpError(response.statusCode, "Download failed", std::nullopt);
    }
}

std::string AttachmentAPI::multipartBody(const std::string& boundary,
                                         const platform::Uuid& contentItemId,
                                         const std::string& fileName, std::string_view bytes) {
    // extension() keeps the leading dot, which the table lacks: "photo.JPG" gives ".JPG", then
    // "JPG". A name without an extension stays empty and falls to the default type.
    std::string extension = std::filesystem::path(fileName).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    std::string body;
    // The 512 extra bytes are room for the boundaries and part headers; a longer name only costs a
    // reallocation.
    body.reserve(bytes.size() + 512);
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"content_item_id\"\r\n\r\n";
    body += contentItemId.upper() + "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
            quotedFileName(fileName) + "\"\r\n";
    body += "Content-Type: " + mimeType(extension) + "\r\n\r\n";
    // The view is appended by its length, so zero bytes inside the file are kept.
    body += bytes;
    body += "\r\n";
    body += "--" + boundary + "--\r\n";
    return body;
}

core::ContentAttachment AttachmentAPI::upload(const platform::Uuid& contentItemId,
                                              const std::filesystem::path& file) const {
    std::string boundary = "Boundary-" + platform::Uuid::random().upper();
    std::string bytes = platform::readWholeFile(file);
    // Only the last path component is sent, so the local folder stays out of the request. The same
    // boundary must go into the body and the header below, or the receiver cannot split the parts.
    std::string body = multipartBody(boundary, contentItemId, file.filename().string(), bytes);
    platform::HttpResponse response = client->postRaw("upload-attachment", std::move(body),
                                                      "multipart/form-data; boundary=" + boundary);
    return client->decodeReply<UploadResponse>(response).attachment;
}

std::string AttachmentAPI::mimeType(std::string_view extension) {
    std::string lower(extension);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, const char*> kTable[] = {
        {"pdf", "application/pdf"},   {"png", "image/png"},  {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},  {"svg", "image/svg+xml"},
        {"webp", "image/webp"},       {"txt", "text/plain"}, {"md", "text/markdown"},
        {"json", "application/json"}, {"csv", "text/csv"},   {"html", "text/html"},
    };
    for (const auto& [key, type] : kTable) {
        if (lower == key)
            return type;
    }
    return "application/octet-stream";
}

}  // namespace tessaline::api
