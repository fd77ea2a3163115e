#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/LocalAttachment.h"
#include "core/store/LocalStoreProtocol.h"
#include "platform/json/Json.h"
#include "platform/mcp/Methods.h"

namespace tessaline::core {

// The attachment tools of MCP mode: their definitions, the listing of an
// item's attachments from the local store, and the upload and download checks.
class AttachmentTools {
  public:
    AttachmentTools() = delete;

    // list_attachments, download_attachment, upload_attachment, in this order.
    static std::vector<platform::mcp::Tool> tools();

    // list_attachments: the attachments of the item named by content_id, an
    // item UUID or a human content id such as TSK-GRO-000001 (looked up in
    // the item files below workspaceRoot, as get_content does).
    static platform::mcp::CallToolResult handleAttachmentTool(
        const platform::Json& arguments, LocalStoreProtocol& store,
        const std::filesystem::path& workspaceRoot);

    // Nothing is uploaded in MCP mode: after the argument and file checks the
    // answer says so with the error flag, so an agent never believes a file
    // reached the cloud.
    static platform::mcp::CallToolResult handleUploadAttachment(const platform::Json& arguments);

    // Nothing is downloaded in MCP mode either: the answer says so with the
    // error flag, so an agent never looks for a file that was not written.
    static platform::mcp::CallToolResult handleDownloadAttachment(const platform::Json& arguments);
};

}  // namespace tessaline::core
