#pragma once

// The request and result shapes of the tools and resources methods, and the
// helpers that register typed handlers for them on a Server.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/Json.h"
#include "platform/mcp/Server.h"

namespace tessaline::platform::mcp {

struct Tool {
    std::string name;
    std::string description;
    Json inputSchema;

    Json toJson() const;
};

// One text block; the error flag is written only when set, never as false.
struct CallToolResult {
    std::string text;
    bool isError = false;

    static CallToolResult success(std::string text) { return {std::move(text), false}; }
    static CallToolResult failure(std::string text) { return {std::move(text), true}; }
    Json toJson() const;
};

struct CallToolRequest {
    std::string name;
    std::optional<Json> arguments;  // an object when present

    // Throws RpcError(invalidParams) for a missing or non-text name or
    // arguments that are not an object.
    static CallToolRequest fromParams(const Json& params);
};

struct Resource {
    std::string uri;
    std::string name;
    std::string description;
    std::string mimeType;

    Json toJson() const;
};

struct ResourceContents {
    std::string uri;
    std::optional<std::string> mimeType;
    std::string text;

    Json toJson() const;
};

struct ReadResourceRequest {
    std::string uri;

    static ReadResourceRequest fromParams(const Json& params);
};

void onListTools(Server& server, std::function<std::vector<Tool>()> handler);
void onCallTool(Server& server, std::function<CallToolResult(const CallToolRequest&)> handler);
void onListResources(Server& server, std::function<std::vector<Resource>()> handler);
void onReadResource(Server& server,
                    std::function<ResourceContents(const ReadResourceRequest&)> handler);

}  // namespace tessaline::platform::mcp
