#include "core/agents/AttachmentTools.h"

#include <filesystem>
#include <system_error>

#include "core/agents/ToolArguments.h"
#include "core/agents/ToolSchema.h"
#include "platform/time/Instant.h"

namespace tessaline::core {

using platform::mcp::CallToolResult;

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

CallToolResult AttachmentTools::listingResult(const std::string& contentId,
                                              const std::vector<LocalAttachment>& found) {
    if (found.empty()) {
        return CallToolResult::success("No attachments found for content_id: " + contentId);
    }
    std::string text = "Attachments for " + contentId + ":\n\n";
    for (const LocalAttachment& attachment : found) {
        text += "- **" + attachment.filename + "** (" + attachment.id.upper() + ")\n";
        text += "  Status: " + toString(attachment.downloadStatus) + "\n";
        text += attachment.sizeBytes
                    ? "  Size: " + std::to_string(*attachment.sizeBytes) + " bytes\n"
                    : std::string("  Size: unknown\n");
        text += "  MIME: " + attachment.mimeType.value_or("unknown") + "\n";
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

CallToolResult AttachmentTools::handleUploadAttachment(const platform::Json& arguments) {
    auto contentId = stringArgument(arguments, "content_id");
    auto filePath = stringArgument(arguments, "file_path");
    if (!contentId || !filePath) {
        return CallToolResult::failure("Missing required parameters: content_id, file_path");
    }
    // A relative path is taken from the current folder, as the shell would.
    std::error_code error;
    if (filePath->empty() || !std::filesystem::exists(*filePath, error)) {
        return CallToolResult::failure("File not found: " + *filePath);
    }
    return CallToolResult::failure(
        "Attachment upload is not available in MCP mode: nothing was uploaded or queued for "
        "content " +
        *contentId + ".");
}

}  // namespace tessaline::core
