#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "app/ChildProcess.h"
#include "testing/main/TempDir.h"

namespace tessaline::app {
namespace {

using ::testing::IsEmpty;

// Descriptor number and target of each line of `ls -l /proc/self/fd`.
std::map<int, std::string> descriptorsListed(const std::string& listing) {
    std::map<int, std::string> descriptors;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const auto number = line.rfind(' ', arrow - 1) + 1;
        descriptors[std::stoi(line.substr(number, arrow - number))] = line.substr(arrow + 4);
    }
    return descriptors;
}

TEST(ChildProcess, AStartedProgramInheritsOnlyTheStandardDescriptors) {
    testsupport::TempDir dir("child");
    // Held without close-on-exec, as a library's connections and a listener's
    // accepted connections are.
    const int file = ::open("/dev/null", O_RDONLY);
    int connection[2] = {-1, -1};
    ASSERT_GE(file, 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connection), 0);

    const auto listing = dir / "descriptors";
    const pid_t child =
        startProgram({"sh", "-c", "exec ls -l /proc/self/fd > \"$0\"", listing.string()});
    const bool clean = exitedCleanly(child);
    for (int fd : {file, connection[0], connection[1]})
        ::close(fd);
    ASSERT_TRUE(clean);

    auto descriptors = descriptorsListed(testsupport::readFile(listing));
    EXPECT_EQ(descriptors[1], listing.string());
    // Past 0, 1 and 2 only the listing's own open folder.
    std::erase_if(descriptors, [](const auto& entry) {
        return entry.first <= 2 || entry.second.starts_with("/proc/");
    });
    EXPECT_THAT(descriptors, IsEmpty());
}

}  // namespace
}  // namespace tessaline::app
