#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/log/Log.h"

namespace tessaline::platform::mcp {

// Moves whole JSON-RPC messages (one message or batch per buffer, no line
// terminator) between the server and its peer. The server calls connect once,
// then receive in a loop until it gives nothing, send for every outgoing
// message, and disconnect when it stops.
class Transport {
  public:
    virtual ~Transport() = default;

    // The logger the transport was made with, for the server's diagnostics.
    virtual const Logger& logger() const = 0;
    virtual void connect() = 0;
    // Finishes the incoming stream: a receive waiting now or later gets nothing.
    virtual void disconnect() = 0;
    virtual void send(const std::string& message) = 0;
    // Blocks until the next incoming message; nothing once the stream finished.
    virtual std::optional<std::string> receive() = 0;
};

// An unbounded stream of messages with one producer side and one consumer
// side. Messages pushed before finish are still handed out after it, in order;
// messages pushed after finish are dropped.
class MessageStream {
  public:
    void push(std::string message);
    void finish();
    bool finished() const;
    // Blocks until a message is there or the stream has finished and drained.
    std::optional<std::string> next();

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> messages_;
    bool finished_ = false;
};

}  // namespace tessaline::platform::mcp
