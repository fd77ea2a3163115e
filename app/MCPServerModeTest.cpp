// The shell of MCP mode around a server that fails: one line on the error
// stream, nothing thrown, so the process still ends with status 0.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/MCPServerMode.h"

namespace tessaline::app {
namespace {

class FakeServer : public core::MCPServerProtocol {
  public:
    explicit FakeServer(std::function<void()> start) : start_(std::move(start)) {}
    void start() override { start_(); }
    void stop() override {}

  private:
    std::function<void()> start_;
};

TEST(ServeUntilFinishedTest, AFailureBecomesOneErrorLine) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<core::MCPServerProtocol>()> make;
        std::string expected;
    };
    auto starting = [](std::function<void()> start) {
        return [start] { return std::make_unique<FakeServer>(start); };
    };
    const std::vector<Case> cases{
        {"served to the end", starting([] {}), ""},
        {"start throws",
         starting([] { throw std::system_error(EMFILE, std::generic_category(), "pipe2"); }),
         "MCP server error: pipe2: Too many open files\n"},
        {"start throws something else", starting([] { throw 42; }),
         "MCP server error: unknown error\n"},
        {"the server cannot be built",
         []() -> std::unique_ptr<core::MCPServerProtocol> {
             throw std::runtime_error("no memory");
         },
         "MCP server error: no memory\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream errors;
        EXPECT_NO_THROW(serveUntilFinished(c.make, errors)) << c.name;
        EXPECT_EQ(errors.str(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tessaline::app
