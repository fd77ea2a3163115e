#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mcp/Transport.h"

namespace tessaline::platform::mcp {

// A transport inside the process: a test plays the client by delivering
// messages and reading what the server sent.
class MemoryTransport : public Transport {
  public:
    MemoryTransport();

    const Logger& logger() const override { return logger_; }
    void connect() override;
    void disconnect() override;
    void send(const std::string& message) override;
    std::optional<std::string> receive() override;

    // The client side.
    void deliver(std::string message);
    void endInput();
    // Waits until at least count messages were sent; false on time-out.
    bool waitForSent(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<std::string> sent() const;
    int connectCount() const;

  private:
    Logger logger_;
    MessageStream incoming_;
    mutable std::mutex mutex_;
    mutable std::condition_variable sentChanged_;
    std::vector<std::string> sent_;
    int connects_ = 0;
};

}  // namespace tessaline::platform::mcp
