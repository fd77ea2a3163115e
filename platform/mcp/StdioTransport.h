#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs/FileDescriptor.h"
#include "platform/mcp/Transport.h"

namespace tessaline::platform::mcp {

// Carries MCP messages over standard input and output, one message per line.
// A reader thread takes lines off the input as they come, whether or not the
// server is ready for them, so a client is never blocked by a slow request.
// It knows nothing of JSON: only lines.
class StdioTransport : public Transport {
  public:
    // The descriptors are those of the process unless a test hands in pipes.
    explicit StdioTransport(Logger logger, int input = STDIN_FILENO, int output = STDOUT_FILENO);
    ~StdioTransport() override;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;

    const Logger& logger() const override { return logger_; }
    // Opens a new incoming stream (finishing an earlier one) and starts the
    // reader when it is not running yet. Also stops SIGPIPE from killing the
    // process when the client goes away: writes then fail quietly.
    void connect() override;
    // Finishes the incoming stream; lines read later are dropped.
    void disconnect() override;
    // Writes the message and one line feed and flushes; a message that is not
    // valid UTF-8 is not written. Write failures are not reported.
    void send(const std::string& message) override;
    // The next line; nothing once the input has ended, after disconnect, and
    // before the first connect.
    std::optional<std::string> receive() override;

  private:
    void readLoop();
    void deliver(std::string line);
    void finishStream();

    Logger logger_;
    int input_;
    int output_;
    FileDescriptor wakeRead_;  // a pipe that ends the reader when the transport goes away
    FileDescriptor wakeWrite_;

    std::mutex streamMutex_;
    std::shared_ptr<MessageStream> stream_;
    std::mutex writeMutex_;
    std::thread reader_;
};

}  // namespace tessaline::platform::mcp
