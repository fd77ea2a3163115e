/*
 * Checks the machine identifier and the operating system line against files written into a
 * temporary folder, so the results do not depend on the host, except for the kernel release.
 */
#include <gtest/gtest.h>

#include "app/MachineInfo.h"
#include "platform/uuid/Uuid.h"
#include "testing/main/TempDir.h"

namespace tessaline::app {
namespace {

TEST(MachineIdentifier, IsAStableUUIDThatDoesNotRevealTheMachineId) {
    testsupport::TempDir dir("machine");
    auto missing = dir.path() / "missing";
    auto empty = dir.path() / "empty";
    auto first = dir.path() / "first";
    auto second = dir.path() / "second";
    // A lone newline is trimmed to nothing: the file can be read but holds no id.
    testsupport::writeFile(empty, "\n");
    testsupport::writeFile(first, "0123456789abcdef0123456789abcdef\n");
    testsupport::writeFile(second, "fedcba9876543210fedcba9876543210\n");

    // The first two paths must be passed over, one unreadable and one blank, before the third
    // gives the id.
    auto id = machineIdentifier({missing, empty, first});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(platform::Uuid::parse(*id).has_value());
    EXPECT_EQ(*id, platform::Uuid::parse(*id)->upper());
    EXPECT_EQ(id->find("0123456789"), std::string::npos);
    // Skipped files must leave no trace in the result, so the same file alone gives the same
    // identifier.
    EXPECT_EQ(machineIdentifier({first}), id);
    EXPECT_NE(machineIdentifier({second}), id);
    EXPECT_EQ(machineIdentifier({missing, empty}), std::nullopt);
}

TEST(OperatingSystemInfo, PrettyNameElseKernelRelease) {
    testsupport::TempDir dir("osrelease");
    struct Case {
        const char* content;
        std::string expected;
    };
    // Covers double, single and no quotes. In the last case the file itself holds backslashes
    // before the inner quotes, which must vanish from the result.
    const std::vector<Case> cases = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Linux Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Plain'\n", "Linux Plain"},
        {"PRETTY_NAME=Bare\n", "Linux Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Linux Say \"hi\""},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(dir.path() / "os-release", c.content);
        EXPECT_EQ(operatingSystemInfo(dir.path() / "os-release"), c.expected);
    }
    // The kernel release varies by host, so only the six-character prefix and the presence of
    // something after it are checked.
    std::string fallback = operatingSystemInfo(dir.path() / "absent");
    EXPECT_EQ(fallback.rfind("Linux ", 0), 0u);
    EXPECT_GT(fallback.size(), 6u);
}

}  // namespace
}  // namespace tessaline::app
