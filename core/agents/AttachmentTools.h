#pragma once

#include <string>
#include <vector>

#include "core/model/LocalAttachment.h"
#include "platform/json/Json.h"
#include "platform/mcp/Methods.h"

namespace tessaline::core {

// The attachment tools of MCP mode: their definitions, the listing of an
// item's attachments from the local store, and the upload check.
class AttachmentTools {
  public:
    AttachmentTools() = delete;

    // list_attachments, download_attachment, upload_attachment, in this order.
    static std::vector<platform::mcp::Tool> tools();

    // The listing answer for the attachments found under the given argument.
    static platform::mcp::CallToolResult listingResult(const std::string& contentId,
                                                       const std::vector<LocalAttachment>& found);

    // Nothing is uploaded in MCP mode: after the argument and file checks the
    // answer says so with the error flag, so an agent never believes a file
    // reached the cloud.
    static platform::mcp::CallToolResult handleUploadAttachment(const platform::Json& arguments);
};

}  // namespace tessaline::core
