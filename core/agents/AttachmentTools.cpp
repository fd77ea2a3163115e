/*
 * Defines the three attachment tools and answers calls to them; of the three, only listing does
 * real work. A listing call turns content_id into an item UUID, either directly or through the
 * front matter of the matching workspace file, asks the store for that item's attachments and
 * formats them as text. Upload and download check their arguments and then end in a failure result
 * on every path. No state is kept between calls: the store and the workspace root come in from the
 * caller.
 */
#include "core/agents/AttachmentTools.h"

#include <filesystem>
#include <system_error>

#include "core/agents/ToolArguments.h"
#include "core/agents/ToolSchema.h"
#include "core/agents/WorkspaceScan.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

using platform::mcp::CallToolResult;

// Each schema ends with its list of required arguments. The argument names here must stay the same
// as the keys the handlers pass to stringArgument, or a call that follows the schema is refused as
// missing a parameter.
std::vector<platform::mcp::Tool> AttachmentTools::tools() {
    return {
        {"list_attachments",
         "List attachments for a content item. Returns metadata + download status.",
         inputSchema({{"content_id", "string",
                       "Content ID (e.g., TSK-GRO-000001) or UUID of the content item"}},
                     {"content_id"})},
        {"download_attachment",
         "Download an attachment binary, replacing its .stub file with the actual file. Returns "
         "the local file path.",
         inputSchema({{"attachment_id", "string", "UUID of the attachment to download"}},
                     {"attachment_id"})},
        {"upload_attachment", "Upload a local file as an attachment to a content item.",
         inputSchema({{"content_id", "string", "Content ID or UUID of the content item"},
                      {"file_path", "string", "Absolute path to the local file to upload"}},
                     {"content_id", "file_path"})},
    };
}

namespace {

// The UUID of the item named by a human content id, from its file.
std::optional<platform::Uuid> itemIdFor(const std::string& contentId,
                                        const std::filesystem::path& workspaceRoot) {
    ItemLookup lookup = findItemById(workspaceRoot, contentId);
    if (!lookup.item)
        return std::nullopt;
    // An absent result covers three cases: no matching item, an item without an id field, and an
    // id that is not a UUID. The caller doesn't learn which one it was.
    std::optional<std::string> id = frontMatterValue(lookup.item->text, "id");
    return id ? platform::Uuid::parse(*id) : std::nullopt;
}

CallToolResult listingResult(const std::string& contentId,
                             const std::vector<LocalAttachment>& found) {
    // An empty list is a success, not an error. An id that leads to no item gets this same answer.
    if (found.empty()) {
        return CallToolResult::success("No attachments found for content_id: " + contentId);
    }
    std::string text = "Attachments for " + contentId + ":\n\n";
    for (const LocalAttachment& attachment : found) {
        text += "- **" + attachment.filename + "** (" + attachment.id.upper() + ")\n";
        text += "  Status: " + toString(attachment.downloadStatus) + "\n";
        // Only an absent size reads "unknown"; a stored size of 0 is printed as "0 bytes".
        text += attachment.sizeBytes
                    ? "  Size: " + std::to_string(*attachment.sizeBytes) + " bytes\n"
                    : std::string("  Size: unknown\n");
        text += "  MIME: " + attachment.mimeType.value_or("unknown") + "\n";
        // Unlike size and MIME type, a missing access time drops its line altogether.
        if (attachment.lastAccessedAt) {
            text += "  Last accessed: " +
                    platform::formatISO8601(*attachment.lastAccessedAt,
                                            platform::FractionDigits::none) +
                    "\n";
        }
        text += "\n";
    }
    return CallToolResult::success(text);
}

// Changes ASCII letters only, whatever the locale: "TSK-01" becomes "tsk-01", as 'T' (84) plus 32
// is 't' (116). Digits, hyphens and the bytes of multi-byte characters stay as they are.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return text;
}

}  // namespace

CallToolResult AttachmentTools::handleAttachmentTool(const platform::Json& arguments,
                                                     LocalStoreProtocol& store,
                                                     const std::filesystem::path& workspaceRoot) {
    auto contentId = stringArgument(arguments, "content_id");
    if (!contentId)
        return CallToolResult::failure("Missing required parameter: content_id");
    // The UUID reading comes first, so the workspace files are searched only for a content id that
    // does not parse as one.
    std::optional<platform::Uuid> itemId = platform::Uuid::parse(*contentId);
    if (!itemId)
        itemId = itemIdFor(*contentId, workspaceRoot);
    try {
        std::vector<LocalAttachment> found;
        if (itemId)
            found = store.fetchAttachments(*itemId);
        // Also reached when no UUID was resolved. Reading every attachment is the costlier path,
        // so it runs only after the exact lookup gave nothing.
        if (found.empty()) {
            // Rows written with the id in lower case are missed by the exact
            // lookup above; comparing without case finds them.
            const std::string wanted = itemId ? itemId->lower() : lowered(*contentId);
            for (LocalAttachment& attachment : store.fetchAllAttachments()) {
                if (attachment.contentItemId.lower() == wanted)
                    found.push_back(std::move(attachment));
            }
        }
        return listingResult(*contentId, found);
    } catch (const std::exception& error) {
        // An exception from the store or the formatting becomes a failure result that carries its
        // message, so the caller still gets an answer.
        return CallToolResult::failure(std::string("Error listing attachments: ") + error.what());
    }
}

CallToolResult AttachmentTools::handleUploadAttachment(const platform::Json& arguments) {
    auto contentId = stringArgument(arguments, "content_id");
    auto filePath = stringArgument(arguments, "file_path");
    // One message names both parameters, even when just one is missing.
    if (!contentId || !filePath) {
        return CallToolResult::failure("Missing required parameters: content_id, file_path");
    }
    // A relative path is taken from the current folder, as the shell would.
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, so a path that
    // cannot be examined is also answered with "File not found".
    if (filePath->empty() || !std::filesystem::exists(*filePath, error)) {
        return CallToolResult::failure("File not found: " + *filePath);
    }
    return CallToolResult::failure(
        "Attachment upload is not available in MCP mode: nothing was uploaded or queued for "
        "content " +
        *contentId + ".");
}

CallToolResult AttachmentTools::handleDownloadAttachment(const platform::Json& arguments) {
    auto attachmentId = stringArgument(arguments, "attachment_id");
    if (!attachmentId)
        return CallToolResult::failure("Missing required parameter: attachment_id");
    // The id is repeated as given; it is not parsed as a UUID or looked up first.
    return CallToolResult::failure(
        "Attachment download is not available in MCP mode: nothing was downloaded for "
        "attachment " +
        *attachmentId + ".");
}

}  // namespace tessaline::core
