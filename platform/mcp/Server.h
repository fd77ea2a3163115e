#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json/Json.h"
#include "platform/mcp/Transport.h"

namespace tessaline::platform::mcp {

// JSON-RPC 2.0 error codes the server answers with.
namespace error_code {
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
}  // namespace error_code

// Thrown by a method handler to answer with a JSON-RPC error instead of a result.
class RpcError : public std::runtime_error {
  public:
    RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

struct Implementation {
    std::string name;
    std::string version;
    std::string title;
};

struct Capabilities {
    struct Resources {
        bool subscribe = false;
        bool listChanged = false;
    };
    struct Tools {
        bool listChanged = false;
    };
    std::optional<Resources> resources;
    std::optional<Tools> tools;

    Json toJson() const;
};

struct Configuration {
    // A strict server refuses every request but initialize and ping until the
    // client has initialized; a lenient one serves them at once.
    bool strict = false;
};

// Protocol revisions this server speaks, oldest first. A client asking for
// one of them gets it back; any other request is offered the newest.
const std::vector<std::string>& supportedProtocolVersions();
std::string negotiateProtocolVersion(std::string_view requested);

// An MCP server: reads JSON-RPC messages from a transport, answers initialize
// and ping itself and hands every other request to the handler registered for
// its method. Messages are handled one at a time, in arrival order, on the
// server's own thread; a message that is not valid JSON-RPC is answered with
// an error and the server goes on with the next one.
class Server {
  public:
    // Receives the request's params (an empty object when absent) and answers
    // the result; throws RpcError to answer an error.
    using Handler = std::function<Json(const Json& params)>;

    Server(Implementation info, std::string instructions, Capabilities capabilities,
           Configuration configuration = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Replaces an earlier handler of the same method. initialize and ping are
    // the server's own and cannot be replaced.
    void registerHandler(const std::string& method, Handler handler);

    // Connects the transport and starts serving it on a thread of its own.
    // Throws std::logic_error when already started; connect's error passes through.
    void start(std::shared_ptr<Transport> transport);
    // Blocks until the transport's incoming stream has ended and every message
    // before the end has been answered.
    void waitUntilCompleted();
    // Disconnects the transport, which ends the incoming stream; the message
    // being handled is still answered.
    void stop();

    // Answers one incoming message text: the response text, or nothing for a
    // notification, a response from the client or a batch of notifications.
    std::optional<std::string> handleMessage(std::string_view text);

  private:
    std::optional<Json> handleOne(const Json& message);
    Json dispatch(const std::string& method, const Json& params);
    Json initialize(const Json& params);
    void run();

    Implementation info_;
    std::string instructions_;
    Capabilities capabilities_;
    Configuration configuration_;

    std::mutex handlersMutex_;
    std::map<std::string, Handler> handlers_;
    bool initialized_ = false;  // touched only by the serving thread

    std::mutex stateMutex_;
    std::condition_variable completedChanged_;
    std::shared_ptr<Transport> transport_;
    std::thread thread_;
    bool completed_ = false;
};

}  // namespace tessaline::platform::mcp
