// The shell of MCP mode: around a server that fails, one line on the error
// stream, nothing thrown, so the process still ends with status 0; and the
// program an agent starts loads what the server uses, not the desktop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/MCPServerMode.h"
#include "platform/json/Json.h"
#include "testing/main/TempDir.h"
#include "testing/support/MCPChildProcess.h"
#include "testing/support/MCPTestWorkspace.h"
#include "testing/support/MappedLibraries.h"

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

class MCPModeLoadTest : public testsupport::MCPTestWorkspace {};

// Agents start MCP mode often, and most of a start was the loader mapping
// the desktop's libraries: at most 20 (the sanitizers' own included), and
// none of the tray's, sign-in's or update check's.
TEST_F(MCPModeLoadTest, MapsOnlyTheLibrariesTheServerUses) {
    testsupport::MCPChildProcess mcp = start();
    ASSERT_EQ(mcp.initialize()["result"]["serverInfo"]["name"], "tessaline");
    ASSERT_EQ(mcp.call("tools/list")["result"]["tools"].size(), 11u);
    const std::set<std::string> libraries = testsupport::mappedLibraries(mcp.pid());
    std::string listed;
    for (const std::string& library : libraries)
        listed += "\n  " + library;
    EXPECT_LE(libraries.size(), 20u) << listed;
    std::vector<std::string> desktop;
    for (const std::string& library : libraries) {
        const std::string name = library.substr(library.rfind('/') + 1);
        for (const char* prefix :
             {"libQt6", "libX11", "libxcb", "libGL", "libfontconfig", "libglib-2.0", "libgio-2.0",
              "libdbus", "libsecret", "libcurl", "libssl", "libicu"}) {
            if (name.starts_with(prefix))
                desktop.push_back(name);
        }
    }
    EXPECT_EQ(desktop, std::vector<std::string>{});
    EXPECT_EQ(mcp.finish(), 0);
}

// MCP mode is the program alone: a copy without the tray module beside it
// still serves, and tray mode says what it cannot load.
TEST_F(MCPModeLoadTest, WithoutTheTrayModuleMCPModeStillServes) {
    testsupport::TempDir folder("tessaline-program-alone");
    const std::filesystem::path program = folder / "tessaline";
    std::filesystem::copy_file(TESSALINE_BINARY, program);
    testsupport::writeFile(folder / "input", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                             "\n");
    auto run = [&](const std::string& arguments) {
        const std::string command = "HOME='" + home_.path().string() + "' '" + program.string() +
                                    "' " + arguments + " <'" + (folder / "input").string() +
                                    "' >'" + (folder / "output").string() + "' 2>'" +
                                    (folder / "errors").string() + "'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("--mcp"), 0);
    EXPECT_EQ(
        platform::Json::parse(testsupport::readFile(folder / "output")),
        (platform::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", platform::Json::object()}}));
    EXPECT_EQ(run(""), 1);
    EXPECT_EQ(
        testsupport::readFile(folder / "errors").rfind("Cannot load the tray application: ", 0), 0u)
        << testsupport::readFile(folder / "errors");
}

}  // namespace
}  // namespace tessaline::app
