/*
 * Runs the stdio transport over two real pipes instead of the process's own descriptors. Bytes a
 * test writes to the input pipe pass through the reader thread and come back from receive; what it
 * sends is read back from the output pipe. Each test declares its Pipes before the transport, so
 * the transport is destroyed first, while the descriptors its reader may be waiting on are still
 * open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/mcp/StdioTransport.h"

namespace tessaline::platform::mcp {
namespace {

// A transport on two pipes: the test writes the input and reads the output.
struct Pipes {
    // An end a test has closed is set to -1, so the destructor does not close a number the system
    // may have given out again.
    int input[2];
    int output[2];
    Pipes() {
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
    }
    ~Pipes() {
        for (int fd : {input[0], input[1], output[0], output[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(input[1], bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    void closeInput() {
        ::close(input[1]);
        input[1] = -1;
    }
    // Closes the write end first, because read reports end of file only when no write end is open;
    // call it after the last send.
    std::string readOutput() {
        ::close(output[1]);
        output[1] = -1;
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(output[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, got);
        return out;
    }
};

std::vector<std::string> drain(StdioTransport& transport) {
    std::vector<std::string> messages;
    // A blank line arrives as an empty string, which is still a value, so only the end of the
    // stream stops the loop.
    while (auto message = transport.receive())
        messages.push_back(*message);
    return messages;
}

TEST(StdioTransportTest, SplitsInputIntoLinesUntilItEnds) {
    Pipes pipes;
    StdioTransport transport({}, pipes.input[0], pipes.output[1]);
    transport.connect();
    // One carriage return before the line feed goes, while one inside a line stays. "split " and
    // "line" come in separate writes yet form one message, and the bytes ff and fe each become
    // U+FFFD, three bytes in UTF-8.
    pipes.write("{\"a\":1}\n\ncrlf\r\n");
    pipes.write("split ");
    pipes.write("line\nbad \xff\xfe byte\ninner\rreturn\nlast without terminator");
    pipes.closeInput();
    EXPECT_EQ(drain(transport),
              (std::vector<std::string>{"{\"a\":1}", "", "crlf", "split line",
                                        "bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "inner\rreturn",
                                        "last without terminator"}));
    EXPECT_EQ(transport.receive(), std::nullopt);
}

TEST(StdioTransportTest, LongLinesArriveWhole) {
    Pipes pipes;
    StdioTransport transport({}, pipes.input[0], pipes.output[1]);
    transport.connect();
    std::string big(300000, 'x');
    // The 300001 bytes exceed a Linux pipe's default capacity of 65536, so this write can block
    // until enough has been read.
    std::thread writer([&] {
        pipes.write(big + "\n");
        pipes.closeInput();
    });
    auto messages = drain(transport);
    writer.join();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], big);
}

TEST(StdioTransportTest, InputClosedAtOnceEndsWithoutMessages) {
    Pipes pipes;
    StdioTransport transport({}, pipes.input[0], pipes.output[1]);
    pipes.closeInput();
    transport.connect();
    EXPECT_TRUE(drain(transport).empty());
}

TEST(StdioTransportTest, ReceiveBeforeConnectAndDisconnectEndTheStream) {
    Pipes pipes;
    StdioTransport transport({}, pipes.input[0], pipes.output[1]);
    transport.disconnect();  // before connect: nothing happens
    EXPECT_EQ(transport.receive(), std::nullopt);
    transport.connect();
    transport.disconnect();
    EXPECT_EQ(transport.receive(), std::nullopt);
    pipes.write("dropped\n");
    // The reader is still waiting on the input and is stopped with the transport.
}

TEST(StdioTransportTest, SendWritesOneLinePerValidMessage) {
    Pipes pipes;
    {
        auto capture = std::make_shared<platform::CaptureLogSink>();
        StdioTransport transport(platform::Logger().to(capture, {.prefix = "[stdio] "}),
                                 pipes.input[0], pipes.output[1]);
        transport.logger()("carried");
        EXPECT_EQ(capture->lines(), std::vector<std::string>{"[stdio] carried"});
        // Sending does not depend on the incoming stream: messages before connect and after
        // disconnect are written too.
        transport.send("before connect");
        transport.connect();
        transport.send("{\"x\":\"é\"}");
        // c3 opens a two-byte sequence, but 28 is not a continuation byte.
        transport.send("bad \xc3\x28 text");
        transport.send("\xed\xa0\x80");  // a surrogate is not UTF-8
        transport.disconnect();
        transport.send("after disconnect");
    }
    EXPECT_EQ(pipes.readOutput(), "before connect\n{\"x\":\"é\"}\nafter disconnect\n");
}

TEST(StdioTransportTest, WritingToAClosedPipeNeitherFailsNorKills) {
    Pipes pipes;
    StdioTransport transport({}, pipes.input[0], pipes.output[1]);
    transport.connect();
    ::close(pipes.output[0]);
    pipes.output[0] = -1;
    // Writing with no reader left raises SIGPIPE, which ends a process by default, so connect has
    // to come before this.
    transport.send("nobody reads this");
    transport.send("nor this");
    SUCCEED();
}

}  // namespace
}  // namespace tessaline::platform::mcp
