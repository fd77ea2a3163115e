/*
 * Starts real programs as children and checks what launching and reaping them leave behind, as
 * seen in /proc and in wait statuses. The descriptor test lets a shell write the listing of its
 * own open descriptors to a file, then parses that file. The reaper tests pass the pids from
 * startProgram to ChildReaper::watch: one waits on futures that the callbacks fulfil, the other
 * registers callbacks that fail the test if they ever run.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "app/ChildProcess.h"
#include "app/ChildReaper.h"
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
        // Searches backwards from the character before the arrow, so the columns ahead of the
        // number do not matter: in "... 10:00 3 -> /dev/null" it stops at the space before "3".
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
    // The path arrives as $0, so it needs no quoting inside the script. With exec, ls takes the
    // shell's place, and /proc/self shows the descriptors that the started program itself
    // inherited.
    const pid_t child =
        startProgram({"sh", "-c", "exec ls -l /proc/self/fd > \"$0\"", listing.string()});
    const bool clean = exitedCleanly(child);
    for (int fd : {file, connection[0], connection[1]})
        ::close(fd);
    // Asserted only after the descriptors are closed, since a failed assertion leaves the test at
    // once and would keep them open.
    ASSERT_TRUE(clean);

    auto descriptors = descriptorsListed(testsupport::readFile(listing));
    // Also proves that the listing was written and parsed; an empty map would satisfy the last
    // check by itself.
    EXPECT_EQ(descriptors[1], listing.string());
    // Past 0, 1 and 2 only the listing's own open folder.
    std::erase_if(descriptors, [](const auto& entry) {
        return entry.first <= 2 || entry.second.starts_with("/proc/");
    });
    EXPECT_THAT(descriptors, IsEmpty());
}

// Whether `pid` is still a child of this process, running or a zombie, as
// /proc tells.
bool isOurChild(pid_t pid) {
    // A zombie keeps its entry until it is waited for. Once reaped, the file cannot be opened, the
    // loop reads nothing and the answer is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:"))
            return std::stoi(line.substr(5)) == ::getpid();
    }
    return false;
}

TEST(ChildReaper, EndedChildrenAreReapedWithTheirStatusAndNoZombieIsLeft) {
    // One worker has to be enough for all three children, because they share a single waiting job.
    ChildReaper reaper(platform::makeThreadWorkerPool({.maximumWorkers = 1}));
    struct Case {
        std::vector<std::string> program;
        bool killed;
        std::function<bool(int)> expected;
    };
    const std::vector<Case> cases = {
        {{"sh", "-c", "exit 0"}, false, [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 0; }},
        {{"sh", "-c", "exit 3"}, false, [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 3; }},
        {{"sleep", "1000"}, true, [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM; }},
    };
    std::vector<pid_t> pids;
    std::vector<std::future<int>> statuses;
    for (const Case& c : cases) {
        const pid_t pid = startProgram(c.program);
        // Shared because std::function needs a copyable callable and a promise can only be moved.
        auto ended = std::make_shared<std::promise<int>>();
        statuses.push_back(ended->get_future());
        reaper.watch(pid, [ended](int status) { ended->set_value(status); });
        pids.push_back(pid);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].killed)
            ::kill(pids[i], SIGTERM);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The callback runs after waitpid(2) has returned, so the zombie check below needs no
        // delay or retry.
        const int status = statuses[i].get();
        EXPECT_TRUE(cases[i].expected(status)) << cases[i].program[0] << " " << status;
        EXPECT_FALSE(isOurChild(pids[i])) << "left a zombie: " << pids[i];
    }
    // An entry leaves the list before its callback runs, so the count is 0 as soon as the last
    // future is ready.
    EXPECT_EQ(reaper.watchedCount(), 0u);
}

TEST(ChildReaper, StoppingEndsTheWaitWhileAChildRunsAndLaterWatchesAreIgnored) {
    // Stopping the pool first can end or drop the job before the reaper asks; stop() must return
    // in both orders.
    for (bool poolStops : {false, true}) {
        SCOPED_TRACE(poolStops ? "the pool stops" : "the reaper stops");
        auto pool = platform::makeThreadWorkerPool();
        ChildReaper reaper(pool);
        const pid_t running = startProgram({"sleep", "1000"});
        reaper.watch(running, [](int) { ADD_FAILURE() << "still running"; });
        EXPECT_EQ(reaper.watchedCount(), 1u);
        if (poolStops)
            pool->stop();
        reaper.stop();
        EXPECT_EQ(reaper.watchedCount(), 0u);
        const pid_t later = startProgram({"sh", "-c", "exit 0"});
        reaper.watch(later, [](int) { ADD_FAILURE() << "watched after stop"; });
        EXPECT_EQ(reaper.watchedCount(), 0u);
        // The reaper let go of one child and refused the other, so both are still this process's
        // to collect, and their pids cannot have been reused.
        for (pid_t pid : {running, later}) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

}  // namespace
}  // namespace tessaline::app
