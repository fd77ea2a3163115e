/*
 * Converts tools and resources calls between typed structs and the JSON that Server passes around.
 * Each registration helper wraps a typed handler in a lambda stored under a fixed method name; on
 * a request the lambda parses the params where the method takes any, calls the handler and turns
 * its answer into JSON. A fromParams that refuses its input throws RpcError, which Server turns
 * into an error response, so the typed handler does not run on malformed params.
 */
#include "platform/mcp/Methods.h"

namespace tessaline::platform::mcp {

Json Tool::toJson() const {
    return Json{{"name", name}, {"description", description}, {"inputSchema", inputSchema}};
}

Json CallToolResult::toJson() const {
    Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    // A failed tool call is still an ordinary JSON-RPC result marked by this flag, unlike an
    // RpcError, which replaces the result with an error.
    if (isError)
        result["isError"] = true;
    return result;
}

CallToolRequest CallToolRequest::fromParams(const Json& params) {
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        throw RpcError(error_code::invalidParams, "Invalid params: \"name\" must be a string");
    }
    CallToolRequest request{name->get<std::string>(), std::nullopt};
    // A missing key and an explicit null both leave arguments empty, so a handler cannot tell them
    // apart, while {} arrives as a present but empty object.
    if (auto arguments = params.find("arguments");
        arguments != params.end() && !arguments->is_null()) {
        if (!arguments->is_object()) {
            throw RpcError(error_code::invalidParams,
                           "Invalid params: \"arguments\" must be an object");
        }
        request.arguments = *arguments;
    }
    return request;
}

Json Resource::toJson() const {
    return Json{{"uri", uri}, {"name", name}, {"description", description}, {"mimeType", mimeType}};
}

Json ResourceContents::toJson() const {
    Json result{{"uri", uri}, {"text", text}};
    if (mimeType)
        result["mimeType"] = *mimeType;
    return result;
}

ReadResourceRequest ReadResourceRequest::fromParams(const Json& params) {
    auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) {
        throw RpcError(error_code::invalidParams, "Invalid params: \"uri\" must be a string");
    }
    return {uri->get<std::string>()};
}

void onListTools(Server& server, std::function<std::vector<Tool>()> handler) {
    server.registerHandler("tools/list", [handler = std::move(handler)](const Json&) {
        // Starting from an array makes an empty list go out as [] rather than null. The handler
        // runs afresh for each request, so the tools may differ between calls.
        Json tools = Json::array();
        for (const Tool& tool : handler())
            tools.push_back(tool.toJson());
        return Json{{"tools", tools}};
    });
}

void onCallTool(Server& server, std::function<CallToolResult(const CallToolRequest&)> handler) {
    server.registerHandler("tools/call", [handler = std::move(handler)](const Json& params) {
        return handler(CallToolRequest::fromParams(params)).toJson();
    });
}

void onListResources(Server& server, std::function<std::vector<Resource>()> handler) {
    server.registerHandler("resources/list", [handler = std::move(handler)](const Json&) {
        Json resources = Json::array();
        for (const Resource& resource : handler())
            resources.push_back(resource.toJson());
        return Json{{"resources", resources}};
    });
}

void onReadResource(Server& server,
                    std::function<ResourceContents(const ReadResourceRequest&)> handler) {
    server.registerHandler("resources/read", [handler = std::move(handler)](const Json& params) {
        return Json{
            {"contents", Json::array({handler(ReadResourceRequest::fromParams(params)).toJson()})}};
    });
}

}  // namespace tessaline::platform::mcp
