/*
 * Serves JSON-RPC requests from a transport on one background thread. start connects the transport
 * and launches run, which loops over receive, handleMessage and send until the stream ends.
 * handleMessage parses the text and splits batches, handleOne checks the envelope and builds the
 * reply, and dispatch picks a built-in or registered handler. Errors inside a call travel as
 * exceptions up to handleOne, which turns them into error replies, so one bad request does not end
 * the loop. handlersMutex_ guards the handler map, and stateMutex_ guards the transport and the
 * completion flag.
 */
#include "platform/mcp/Server.h"

#include <algorithm>

namespace tessaline::platform::mcp {
namespace {

constexpr const char* kJsonRpcVersion = "2.0";

// The id is null when the request's own id is unreadable or unusable, for instance after a parse
// error.
Json errorResponse(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", kJsonRpcVersion},
                {"id", id},
                {"error", {{"code", code}, {"message", message}}}};
}

// Fractions fail here, so 1.5 is refused, and so is null. Unsigned values count as integers, which
// admits ids above the signed 64-bit range.
bool isValidId(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

// Text fit for a response line: invalid UTF-8 that slipped into a handler's
// answer is replaced rather than failing the whole response.
std::string dumpLine(const Json& value) {
    // An indent of -1 prints without line breaks, and line feeds inside strings are escaped, so
    // the reply stays on the single line that newline framing needs.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json Capabilities::toJson() const {
    // Starting from an object makes a server without capabilities answer {} rather than null. A
    // capability that is present with all its flags false still writes its key, which is how it is
    // announced.
    Json result = Json::object();
    if (resources) {
        result["resources"] = {{"subscribe", resources->subscribe},
                               {"listChanged", resources->listChanged}};
    }
    if (tools)
        result["tools"] = {{"listChanged", tools->listChanged}};
    return result;
}

const std::vector<std::string>& supportedProtocolVersions() {
    // The order matters: negotiateProtocolVersion takes the last entry as the newest, so a later
    // revision must be appended at the end.
    static const std::vector<std::string> versions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                   "2025-11-25"};
    return versions;
}

std::string negotiateProtocolVersion(std::string_view requested) {
    const auto& versions = supportedProtocolVersions();
    // Only an exact match is echoed. A request for "2099-01-01" finds nothing and gets the last
    // entry, "2025-11-25".
    if (std::find(versions.begin(), versions.end(), requested) != versions.end()) {
        return std::string(requested);
    }
    return versions.back();
}

Server::Server(Implementation info, std::string instructions, Capabilities capabilities,
               Configuration configuration)
    : info_(std::move(info)),
      instructions_(std::move(instructions)),
      capabilities_(std::move(capabilities)),
      configuration_(configuration) {}

Server::~Server() {
    // The pointer is copied under the lock, but disconnecting and joining happen outside it: run
    // takes stateMutex_ to mark completion, so joining while holding it would deadlock. A server
    // that was never started has no thread and skips both steps.
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(stateMutex_);
        transport = transport_;
    }
    if (transport && thread_.joinable())
        transport->disconnect();
    if (thread_.joinable())
        thread_.join();
}

void Server::registerHandler(const std::string& method, Handler handler) {
    // The serving thread looks handlers up under the same lock, so registering is possible while
    // the server is running.
    std::lock_guard lock(handlersMutex_);
    handlers_[method] = std::move(handler);
}

void Server::start(std::shared_ptr<Transport> transport) {
    std::lock_guard lock(stateMutex_);
    if (transport_)
        throw std::logic_error("The MCP server has already been started.");
    // Connecting comes first, so if it throws, transport_ stays empty and start can be called
    // again. transport_ must be set before the thread exists, because run dereferences it without
    // taking the lock. It is not cleared later, so a finished server cannot be restarted.
    transport->connect();
    transport_ = std::move(transport);
    thread_ = std::thread([this] { run(); });
}

void Server::waitUntilCompleted() {
    std::unique_lock lock(stateMutex_);
    // A server that was never started has no transport, and the wait returns at once instead of
    // blocking forever.
    completedChanged_.wait(lock, [&] { return completed_ || !transport_; });
}

void Server::stop() {
    std::shared_ptr<Transport> transport;
    {
        std::lock_guard lock(stateMutex_);
        transport = transport_;
    }
    if (transport)
        transport->disconnect();
}

void Server::run() {
    Transport& transport = *transport_;
    while (std::optional<std::string> message = transport.receive()) {
        std::optional<std::string> reply = handleMessage(*message);
        if (!reply)
            continue;
        try {
            transport.send(*reply);
        } catch (const std::exception&) {
            // A peer that stopped reading loses its answer; the next request
            // is still served.
        }
    }
    {
        // Setting the flag under the mutex keeps a waiter from checking it, seeing false and then
        // missing the notification before it sleeps.
        std::lock_guard lock(stateMutex_);
        completed_ = true;
    }
    completedChanged_.notify_all();
}

std::optional<std::string> Server::handleMessage(std::string_view text) {
    // A blank line carries no message: newline framing may leave one behind.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
        return std::nullopt;
    }
    // The shared parser also refuses nesting deep enough to exhaust the stack
    // when the message is later copied or walked.
    Json message;
    try {
        message = platform::parseJson(text);
    } catch (const platform::DecodingError&) {
        return dumpLine(errorResponse(nullptr, error_code::parseError, "Parse error"));
    }
    if (message.is_array()) {
        if (message.empty()) {
            return dumpLine(
                errorResponse(nullptr, error_code::invalidRequest, "Invalid Request: empty batch"));
        }
        Json replies = Json::array();
        // Each element is answered on its own, so a bad one yields an error entry without spoiling
        // the others. A nested array is refused as a non-object.
        for (const Json& element : message) {
            if (std::optional<Json> reply = handleOne(element))
                replies.push_back(*reply);
        }
        if (replies.empty())
            return std::nullopt;
        return dumpLine(replies);
    }
    std::optional<Json> reply = handleOne(message);
    if (!reply)
        return std::nullopt;
    return dumpLine(*reply);
}

std::optional<Json> Server::handleOne(const Json& message) {
    if (!message.is_object()) {
        return errorResponse(nullptr, error_code::invalidRequest,
                             "Invalid Request: a message must be a JSON object");
    }
    auto idIt = message.find("id");
    const bool hasId = idIt != message.end();
    // The id is settled before the other checks so that their errors can carry it; an unusable id
    // becomes null.
    const Json id = hasId && isValidId(*idIt) ? *idIt : Json(nullptr);

    auto versionIt = message.find("jsonrpc");
    if (versionIt == message.end() || *versionIt != kJsonRpcVersion) {
        return errorResponse(id, error_code::invalidRequest,
                             "Invalid Request: \"jsonrpc\" must be \"2.0\"");
    }
    auto methodIt = message.find("method");
    if (methodIt == message.end()) {
        // A response to a request of ours; the server sends none, so there is
        // nothing to match it with.
        if (hasId && (message.contains("result") || message.contains("error")))
            return std::nullopt;
        return errorResponse(id, error_code::invalidRequest,
                             "Invalid Request: \"method\" is missing");
    }
    if (!methodIt->is_string()) {
        return errorResponse(id, error_code::invalidRequest,
                             "Invalid Request: \"method\" must be a string");
    }
    const std::string method = methodIt->get<std::string>();

    // Notifications (initialized, cancelled, progress, ...) need no answer and
    // change nothing here.
    if (!hasId) {
        if (method == "notifications/initialized")
            initialized_ = true;
        return std::nullopt;
    }
    // This comes after the notification check, so a request with "id": null is refused here rather
    // than silently treated as a notification.
    if (!isValidId(*idIt)) {
        return errorResponse(nullptr, error_code::invalidRequest,
                             "Invalid Request: \"id\" must be a string or an integer");
    }

    // An explicit null is not an object and is refused below; only a missing key gives the empty
    // object. Handlers can therefore call find on params without checking its type.
    Json params = Json::object();
    if (auto paramsIt = message.find("params"); paramsIt != message.end()) {
        if (paramsIt->is_array()) {
            return errorResponse(id, error_code::invalidParams,
                                 "Invalid params: params must be an object");
        }
        if (!paramsIt->is_object()) {
            return errorResponse(id, error_code::invalidRequest,
                                 "Invalid Request: \"params\" must be an object");
        }
        params = *paramsIt;
    }

    try {
        return Json{{"jsonrpc", kJsonRpcVersion}, {"id", id}, {"result", dispatch(method, params)}};
    } catch (const RpcError& error) {
        return errorResponse(id, error.code(), error.what());
    } catch (const std::exception& error) {
        return errorResponse(id, error_code::internalError,
                             std::string("Internal error: ") + error.what());
    }
}

Json Server::dispatch(const std::string& method, const Json& params) {
    // The built-in methods are matched before the strict check and the handler lookup, so a
    // handler registered as "ping" is not reached and a strict server can still be initialized.
    if (method == "initialize")
        return initialize(params);
    if (method == "ping")
        return Json::object();
    if (configuration_.strict && !initialized_) {
        throw RpcError(error_code::invalidRequest, "Server is not initialized");
    }
    // The handler is copied under the lock and called after its release, so a slow handler does
    // not block registration and a handler may itself call registerHandler without deadlocking.
    Handler handler;
    {
        std::lock_guard lock(handlersMutex_);
        auto it = handlers_.find(method);
        if (it != handlers_.end())
            handler = it->second;
    }
    if (!handler)
        throw RpcError(error_code::methodNotFound, "Method not found: " + method);
    return handler(params);
}

Json Server::initialize(const Json& params) {
    auto version = params.find("protocolVersion");
    if (version == params.end() || !version->is_string()) {
        throw RpcError(error_code::invalidParams,
                       "Invalid params: \"protocolVersion\" must be a string");
    }
    Json serverInfo{{"name", info_.name}, {"version", info_.version}};
    if (!info_.title.empty())
        serverInfo["title"] = info_.title;
    Json result{{"protocolVersion", negotiateProtocolVersion(version->get<std::string>())},
                {"capabilities", capabilities_.toJson()},
                {"serverInfo", serverInfo}};
    if (!instructions_.empty())
        result["instructions"] = instructions_;
    // A lenient server serves requests right after this answer; a strict one
    // waits for the client's initialized notification.
    if (!configuration_.strict)
        initialized_ = true;
    return result;
}

}  // namespace tessaline::platform::mcp
