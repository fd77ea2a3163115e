/*
 * Tests the server's protocol behaviour end to end over an in-memory transport, and MessageStream
 * by itself. The fixture registers a few sample handlers, starts the server and ends its input on
 * teardown; most tests send a line through exchange and check the parsed reply. The server handles
 * messages in order on its own thread, so a reply to a later ping shows that the earlier messages
 * have been dealt with. The tests rely on this to prove that something got no answer. The
 * lifecycle tests build their own server to control when input starts and ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/mcp/Methods.h"
#include "platform/mcp/Server.h"
#include "testing/mcp/MemoryTransport.h"

namespace tessaline::platform::mcp {
namespace {

// Null params leave the key out altogether, because the server refuses an explicit "params": null
// as an invalid request.
std::string request(const Json& id, const std::string& method, const Json& params = nullptr) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null())
        message["params"] = params;
    return message.dump();
}

std::string notification(const std::string& method) {
    return Json{{"jsonrpc", "2.0"}, {"method", method}}.dump();
}

// A server on an in-memory transport, started and ended per test.
class ServerTest : public ::testing::Test {
  protected:
    explicit ServerTest(Configuration configuration = {})
        : server_({"demo", "2.3.4", "Demo Server"}, "Line one\nLine two",
                  Capabilities{Capabilities::Resources{}, Capabilities::Tools{}}, configuration),
          transport_(std::make_shared<MemoryTransport>()) {
        // Handlers are registered before start, so the first delivered message already finds them.
        // No handler is registered for resources/list or for prompts.
        onListTools(server_, [] {
            return std::vector<Tool>{{"echo", "Echoes", Json{{"type", "object"}}}};
        });
        onCallTool(server_, [](const CallToolRequest& call) {
            if (call.name == "fail")
                return CallToolResult::failure("it failed");
            // The tool sends its arguments back as text, so a test can see exactly what reached
            // the handler; "none" marks a call without arguments.
            return CallToolResult::success(call.arguments ? call.arguments->dump() : "none");
        });
        onReadResource(server_, [](const ReadResourceRequest& read) {
            return ResourceContents{read.uri, std::nullopt, "text of " + read.uri};
        });
        // These two handlers fail in different ways: an RpcError keeps its own code and message,
        // while any other standard exception must come back as an internal error.
        server_.registerHandler("test/rpcError", [](const Json&) -> Json {
            throw RpcError(error_code::invalidParams, "bad thing");
        });
        server_.registerHandler("test/crash",
                                [](const Json&) -> Json { throw std::runtime_error("boom"); });
        server_.start(transport_);
    }

    ~ServerTest() override {
        // The serving loop ends only when the input does, so ending it must come before the wait,
        // or teardown would hang.
        transport_->endInput();
        server_.waitUntilCompleted();
    }

    // Sends one line and returns the parsed answer.
    Json exchange(const std::string& line) {
        // The count is taken before delivery so that the new reply is found at this index. With
        // two replies already sent, the test waits for a third and reads sent[2].
        std::size_t before = transport_->sent().size();
        transport_->deliver(line);
        EXPECT_TRUE(transport_->waitForSent(before + 1)) << "no answer to " << line;
        auto sent = transport_->sent();
        // The EXPECT above records a timeout without leaving the function, so this return avoids
        // reading past the end when no answer came.
        if (sent.size() <= before)
            return nullptr;
        return Json::parse(sent[before]);
    }

    Server server_;
    std::shared_ptr<MemoryTransport> transport_;
};

TEST_F(ServerTest, InitializeEchoesSupportedVersionsAndOffersTheNewestOtherwise) {
    // The first four revisions are supported and come back unchanged; a future date and an empty
    // string are unknown and get the newest. All the cases run on one server, which also shows
    // that initialize may be repeated.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
    };
    int id = 0;
    for (const auto& [asked, answered] : cases) {
        Json reply = exchange(request(++id, "initialize",
                                      {{"protocolVersion", asked},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "t"}, {"version", "1"}}}}));
        EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
        EXPECT_EQ(reply["id"], id);
    }
    // Only protocolVersion is sent here: the server does not require the client's capabilities or
    // clientInfo.
    Json result =
        exchange(request(99, "initialize", {{"protocolVersion", "2025-06-18"}}))["result"];
    EXPECT_EQ(result["serverInfo"],
              (Json{{"name", "demo"}, {"version", "2.3.4"}, {"title", "Demo Server"}}));
    EXPECT_EQ(result["instructions"], "Line one\nLine two");
    EXPECT_EQ(result["capabilities"],
              (Json{{"resources", {{"subscribe", false}, {"listChanged", false}}},
                    {"tools", {{"listChanged", false}}}}));
}

TEST_F(ServerTest, BadMessagesAreAnsweredWithTheirErrorAndServingGoesOn) {
    // The id is the one the error reply must carry: the request's own when it is a string or an
    // integer, otherwise null.
    struct Case {
        std::string line;
        int code;
        Json id;
    };
    // The cases follow the order of the server's checks: text that does not parse, then the
    // envelope, id and params, then unknown methods, bad method params and throwing handlers.
    // Params "x" and [1] differ on purpose: an array gives invalidParams, any other non-object
    // gives invalidRequest.
    const std::vector<Case> cases{
        {"not json", error_code::parseError, nullptr},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", error_code::parseError, nullptr},
        {"\xff\xfe{}", error_code::parseError, nullptr},
        {std::string(100000, '['), error_code::parseError, nullptr},
        // Well formed, but nested deep enough to exhaust the stack when copied.
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":)" +
             std::string(200000, '[') + std::string(200000, ']') + "}}}",
         error_code::parseError, nullptr},
        {"42", error_code::invalidRequest, nullptr},
        {"[]", error_code::invalidRequest, nullptr},
        {R"({"id":1,"method":"ping"})", error_code::invalidRequest, 1},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", error_code::invalidRequest, "a"},
        {R"({"jsonrpc":"2.0","id":2})", error_code::invalidRequest, 2},
        {R"({"jsonrpc":"2.0","id":3,"method":5})", error_code::invalidRequest, 3},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error_code::invalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error_code::invalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", error_code::invalidRequest, nullptr},
        {R"({"jsonrpc":"2.0","id":4,"method":"ping","params":"x"})", error_code::invalidRequest, 4},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":[1]})", error_code::invalidParams, 5},
        {R"({"jsonrpc":"2.0","id":6,"method":"no/such"})", error_code::methodNotFound, 6},
        {R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{}})", error_code::invalidParams,
         7},
        {R"({"jsonrpc":"2.0","id":8,"method":"initialize","params":{"protocolVersion":1}})",
         error_code::invalidParams, 8},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})", error_code::invalidParams,
         9},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"x","arguments":[]}})",
         error_code::invalidParams, 10},
        {R"({"jsonrpc":"2.0","id":11,"method":"resources/read","params":{"uri":3}})",
         error_code::invalidParams, 11},
        {request(12, "test/rpcError"), error_code::invalidParams, 12},
        {request(13, "test/crash"), error_code::internalError, 13},
    };
    for (const Case& c : cases) {
        Json reply = exchange(c.line);
        // Some lines are hundreds of thousands of characters long, so a failure message shows just
        // the first 80.
        EXPECT_EQ(reply["jsonrpc"], "2.0") << c.line.substr(0, 80);
        EXPECT_EQ(reply["error"]["code"], c.code) << c.line.substr(0, 80);
        EXPECT_TRUE(reply["error"]["message"].is_string());
        EXPECT_EQ(reply["id"], c.id) << c.line.substr(0, 80);
        EXPECT_FALSE(reply.contains("result"));
    }
    // The same server has taken every bad line by now, so a normal answer here proves that its
    // thread is still serving.
    EXPECT_EQ(exchange(request("still", "ping")),
              (Json{{"jsonrpc", "2.0"}, {"id", "still"}, {"result", Json::object()}}));
}

TEST_F(ServerTest, NotificationsResponsesAndBlankLinesGetNoAnswer) {
    transport_->deliver(notification("notifications/initialized"));
    transport_->deliver(notification("notifications/cancelled"));
    transport_->deliver(notification("no/such/notification"));
    // Without an id this is a notification, so the throwing handler is not even called and no
    // internal error is sent.
    transport_->deliver(R"({"jsonrpc":"2.0","method":"test/crash"})");
    transport_->deliver(R"({"jsonrpc":"2.0","id":5,"result":{}})");
    transport_->deliver(R"({"jsonrpc":"2.0","id":6,"error":{"code":1,"message":"x"}})");
    transport_->deliver("");
    transport_->deliver("  \r");
    // This ping is handled after the eight lines above. One reply in total, with the ping's id,
    // means that none of them was answered.
    Json reply = exchange(request(1, "ping"));
    EXPECT_EQ(reply["id"], 1);
    EXPECT_EQ(transport_->sent().size(), 1u);
}

TEST_F(ServerTest, IdsComeBackExactly) {
    // Zero and the empty string must not be taken for missing ids. 9007199254740993 is 2^53 + 1,
    // which a double cannot hold, and 2^63 is one more than the largest signed 64-bit integer, so
    // a detour through either type would change the id.
    for (const Json& id : {Json("abc"), Json(""), Json(0), Json(-7),
                           Json(std::int64_t{9007199254740993}), Json(std::uint64_t{1} << 63)}) {
        EXPECT_EQ(exchange(request(id, "ping"))["id"], id) << id.dump();
    }
}

TEST_F(ServerTest, BatchesAnswerTheirRequestsInOrder) {
    // Four elements give three replies: the notification in second place adds none, so the reply
    // for no/such moves up to index 1 and the bare 3 is answered at index 2.
    Json batch = Json::array({Json::parse(request(1, "ping")),
                              Json::parse(notification("notifications/initialized")),
                              Json::parse(request(2, "no/such")), Json(3)});
    Json reply = exchange(batch.dump());
    ASSERT_TRUE(reply.is_array());
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0]["id"], 1);
    EXPECT_EQ(reply[1]["error"]["code"], error_code::methodNotFound);
    EXPECT_EQ(reply[2]["error"]["code"], error_code::invalidRequest);

    // A batch of notifications alone must produce no line at all, not even an empty array; the
    // next reply should belong to the ping.
    transport_->deliver(
        Json::array({Json::parse(notification("a")), Json::parse(notification("b"))}).dump());
    EXPECT_EQ(exchange(request(4, "ping"))["id"], 4);
}

TEST_F(ServerTest, TypedHandlersShapeTheirResults) {
    EXPECT_EQ(exchange(request(1, "tools/list"))["result"],
              (Json{{"tools", Json::array({{{"name", "echo"},
                                            {"description", "Echoes"},
                                            {"inputSchema", {{"type", "object"}}}}})}}));
    // The arguments reach the handler as an object and come back as its compact text, {"a":1}. A
    // successful result carries no isError key.
    Json ok = exchange(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"a", 1}}}}));
    EXPECT_EQ(ok["result"], (Json{{"content", {{{"type", "text"}, {"text", R"({"a":1})"}}}}}));
    EXPECT_FALSE(ok["result"].contains("isError"));
    // Null arguments count as absent, so the tool answers "none" instead of "null".
    Json noArguments =
        exchange(request(3, "tools/call", {{"name", "echo"}, {"arguments", nullptr}}));
    EXPECT_EQ(noArguments["result"]["content"][0]["text"], "none");
    // A tool's own failure arrives under result with isError set, not as a JSON-RPC error.
    Json failed = exchange(request(4, "tools/call", {{"name", "fail"}}));
    EXPECT_EQ(failed["result"]["isError"], true);
    EXPECT_EQ(failed["result"]["content"][0]["text"], "it failed");
    // The handler leaves mimeType empty, so the key must be missing from the contents rather than
    // null.
    EXPECT_EQ(exchange(request(5, "resources/read", {{"uri", "x://y"}}))["result"],
              (Json{{"contents", {{{"uri", "x://y"}, {"text", "text of x://y"}}}}}));
    // Unregistered methods of the protocol are refused like any unknown method.
    EXPECT_EQ(exchange(request(6, "prompts/list"))["error"]["code"], error_code::methodNotFound);
}

TEST_F(ServerTest, LenientServerServesBeforeInitialize) {
    EXPECT_TRUE(exchange(request(1, "tools/list"))["result"].contains("tools"));
}

// Reruns the fixture with strict set, so the same handlers stay closed until the client reports
// that it is initialized.
class StrictServerTest : public ServerTest {
  protected:
    StrictServerTest() : ServerTest(Configuration{true}) {}
};

TEST_F(StrictServerTest, RefusesRequestsUntilTheClientHasInitialized) {
    EXPECT_EQ(exchange(request(1, "tools/list"))["error"]["code"], error_code::invalidRequest);
    EXPECT_TRUE(exchange(request(2, "ping"))["result"].is_object());
    exchange(request(3, "initialize", {{"protocolVersion", "2025-06-18"}}));
    // Answering initialize is not enough for a strict server: tools/list is still refused here and
    // opens only after the notification below.
    EXPECT_EQ(exchange(request(4, "tools/list"))["error"]["code"], error_code::invalidRequest);
    transport_->deliver(notification("notifications/initialized"));
    EXPECT_TRUE(exchange(request(5, "tools/list"))["result"].contains("tools"));
}

TEST(ServerLifecycleTest, ServesUntilInputEndsAnswersEverythingBeforeAndStartsOnce) {
    Server server({"s", "1", ""}, "", Capabilities{});
    auto transport = std::make_shared<MemoryTransport>();
    // All fifty pings and the end of input are queued before start, so the test shows that the
    // server drains what is waiting instead of stopping as soon as it sees the end.
    for (int i = 0; i < 50; ++i)
        transport->deliver(request(i, "ping"));
    transport->endInput();
    server.start(transport);
    server.waitUntilCompleted();
    EXPECT_EQ(transport->connectCount(), 1);
    auto sent = transport->sent();
    ASSERT_EQ(sent.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(Json::parse(sent[i])["id"], i);
    // A server whose input has ended still counts as started, so a second start throws even with a
    // fresh transport.
    EXPECT_THROW(server.start(std::make_shared<MemoryTransport>()), std::logic_error);

    // No title and no instructions: neither key is sent.
    Json init = Json::parse(
        *server.handleMessage(request(1, "initialize", {{"protocolVersion", "2024-11-05"}})));
    // The serving thread has finished by now, so calling handleMessage directly from the test
    // thread does not race with it over initialized_.
    EXPECT_FALSE(init["result"]["serverInfo"].contains("title"));
    EXPECT_FALSE(init["result"].contains("instructions"));
    EXPECT_EQ(init["result"]["capabilities"], Json::object());
}

TEST(ServerLifecycleTest, StopEndsServingWhileInputIsStillOpen) {
    Server server({"s", "1", ""}, "", Capabilities{});
    auto transport = std::make_shared<MemoryTransport>();
    server.start(transport);
    transport->deliver(request(1, "ping"));
    // Waiting for the first answer makes sure that the ping was served before stop, so the final
    // count of one is exact.
    ASSERT_TRUE(transport->waitForSent(1));
    // Stopping from another thread lets the wait be released while it blocks. If stop wins the
    // race, the completion flag stays set and the wait returns at once.
    std::thread stopper([&] { server.stop(); });
    server.waitUntilCompleted();
    stopper.join();
    // Serving has ended although the input was not closed, so this ping is not picked up and the
    // count stays at one.
    transport->deliver(request(2, "ping"));
    EXPECT_EQ(transport->sent().size(), 1u);
}

TEST(MessageStreamTest, DrainsWhatCameBeforeFinishAndDropsWhatCameAfter) {
    MessageStream stream;
    stream.push("a");
    // An empty string is a real message, distinct from the nullopt that marks the end, and the end
    // is reported again on every later call.
    stream.push("");
    stream.finish();
    stream.push("late");
    EXPECT_EQ(stream.next(), "a");
    EXPECT_EQ(stream.next(), "");
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(stream.next(), std::nullopt);
}

}  // namespace
}  // namespace tessaline::platform::mcp
