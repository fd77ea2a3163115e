// What an agent waits for each time it starts MCP mode: the program spawned
// on a small workspace in a throwaway HOME, initialize and tools/list sent
// and answered, input closed, exit reaped. Beside it the floor program, which
// links only the C++ runtime and reads its input to the end, spawned and fed
// the same way; the two alternate, a fixed number of runs each, so both see
// the same machine. Goals: MCP mode within 3x the floor, at most 20 shared
// libraries loaded.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"
#include "platform/uuid/Uuid.h"
#include "testing/support/MappedLibraries.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaline;
using platform::Json;

// Compares the whole life of two child processes, from spawn to reaping, on the same input. main
// builds a small workspace, warms both programs up, counts the mapped libraries in one untimed run
// and then alternates the timed runs, from which it takes medians. spawnAndFeed handles one child
// from start to end and throws when the answer is not as expected, which makes main return 1. A
// missed goal is only printed and leaves the exit status at 0.
constexpr int kRuns = 100;
// Counted per program and left out of the medians, so cold file caches do not weigh on the
// results.
constexpr int kWarmUpRuns = 5;
// An upper bound that still counts as met: with a floor of 4 ms, MCP mode may take up to 12 ms.
constexpr double kRatioGoal = 3.0;
constexpr std::size_t kLibraryGoal = 20;

// ~/Tessaline/acme with one space of a few items, removed at exit.
struct Workspace {
    fs::path home;

    Workspace() {
        // The process id keeps runs going on at the same time in separate folders.
        home = fs::temp_directory_path() / ("tessaline-mcp-start-" + std::to_string(::getpid()));
        fs::path org = home / "Tessaline" / "acme";
        core::Space space{"unit", platform::Uuid::random(), "Platform Team", "write"};
        for (int i = 0; i < 20; ++i) {
            core::ContentItem item;
            item.id = platform::Uuid::random();
            item.typeKey = "task";
            // Gives TSK-PLT-100001 up to TSK-PLT-100020.
            item.contentId = "TSK-PLT-" + std::to_string(100001 + i);
            item.title = "Task " + std::to_string(i);
            item.slug = core::WorkspaceFileNaming::slug(item.title);
            item.status = "open";
            item.version = 1;
            item.spaceType = space.spaceType;
            item.spaceId = space.spaceId;
            item.createdAt = platform::systemClock()->now();
            item.body = "What is left to do.\n";
            fs::path file = core::WorkspaceFileNaming::fileURL(item, space, org);
            fs::create_directories(file.parent_path());
            platform::writeFileAtomically(file, core::MarkdownSerializer::serialize(item));
        }
        platform::writeFileAtomically(org / "AGENTS.md", "# Acme\n");
    }
    ~Workspace() {
        // Errors are dropped because an exception leaving a destructor would end the process.
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
    // A copy would delete the folder when it went away, while the original was still using it.
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
};

std::string request(int id, const std::string& method, const Json& params) {
    // Messages are split at newlines, so the dumped text must not contain one.
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

struct Run {
    double milliseconds = 0;
    long peakKiB = 0;
};

// Spawns the program with only HOME set, writes the input, reads until
// `replies` lines have come (calling `whileRunning` then), closes the input,
// reads the rest and reaps it.
Run spawnAndFeed(const std::vector<std::string>& command, const std::string& home,
                 const std::string& input, int replies,
                 const std::function<void(pid_t)>& whileRunning = {}) {
    int in[2], out[2];
    // With O_CLOEXEC the child's inherited pipe ends close by themselves at exec. The copies dup2
    // puts on 0 and 1 do not carry the flag and stay open, so no close actions are needed.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv points into this copy, which therefore has to stay unchanged until the spawn is done.
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::string homeVariable = "HOME=" + home;
    char* envp[] = {homeVariable.data(), nullptr};

    // Started after the pipes and arguments are ready, so only the child's life and the talk with
    // it are timed.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (failed != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + command[0]);
    }
    // main ignores SIGPIPE, so writing to a child that has already gone returns -1 and ends here
    // as an exception instead of killing the benchmark.
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        throw std::runtime_error(command[0] + " did not read its input");
    std::string output;
    char buffer[65536];
    auto lines = [&] { return std::count(output.begin(), output.end(), '\n'); };
    ssize_t got = 1;
    // With replies at 0, as for the floor, the condition fails at once and nothing is read before
    // the input is closed. If the child ends early, read returns 0 and the line count further down
    // reports it.
    while (lines() < replies && (got = ::read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    Run run;
    // The input is still open here, so a program that reads to the end of it is still running and
    // its memory map can be inspected.
    if (whileRunning)
        whileRunning(pid);
    ::close(in[1]);
    // Reading on to the end catches output beyond the expected replies: a third line makes lines()
    // differ from 2 and fails the run.
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    // wait4 gives the usage of this one child. Asking for the usage of all children would give the
    // largest peak of any reaped so far, mixing the two programs.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // Taken after the child is reaped, so its shutdown is included.
    run.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Linux reports ru_maxrss in KiB.
    run.peakKiB = usage.ru_maxrss;
    // The child is already reaped and the pipes closed when this throws. For the floor, replies is
    // 0, so any complete line of output is an error and the search for "tools" is skipped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || lines() != replies ||
        (replies > 0 && output.find("\"tools\"") == std::string::npos)) {
        throw std::runtime_error(command[0] + " did not answer as expected");
    }
    return run;
}

// Takes the values by copy, so sorting leaves the caller's order alone. For an even count it picks
// the upper of the two middle values: with 100 runs that is index 50, the 51st smallest. The list
// must not be empty.
template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string program = (folder.parent_path() / "app" / "tessaline").string();
    const std::string floor = (folder / "tessaline_stdin_floor").string();
    // Declared outside the try block, so the folder is removed on both ways out of main.
    const Workspace workspace;
    // Three messages but only two replies: the notification has no id, and JSON-RPC does not
    // answer those.
    const std::string input = request(1, "initialize",
                                      {{"protocolVersion", "2025-06-18"},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}) +
                              "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" +
                              "\n" + request(2, "tools/list", Json::object()) + "\n";

    try {
        struct Subject {
            const char* name;
            std::vector<std::string> command;
            int replies;
            std::vector<double> times;
            std::vector<long> peaks;
        };
        // The order matters: the library count and the ratio below take index 0 as MCP mode and
        // index 1 as the floor.
        Subject subjects[] = {{"tessaline --mcp", {program, "--mcp"}, 2, {}, {}},
                              {"floor (reads stdin)", {floor}, 0, {}, {}}};
        // The first run also creates the workspace's database.
        for (int i = 0; i < kWarmUpRuns; ++i) {
            for (Subject& subject : subjects)
                spawnAndFeed(subject.command, workspace.home.string(), input, subject.replies);
        }
        // Counted once it has answered, when all it loads is loaded.
        std::size_t libraries = 0;
        // The callback has run by the time spawnAndFeed returns, so libraries is set before it is
        // compared with the goal.
        spawnAndFeed(subjects[0].command, workspace.home.string(), input, subjects[0].replies,
                     [&](pid_t pid) { libraries = testsupport::mappedLibraries(pid).size(); });
        for (int i = 0; i < kRuns; ++i) {
            for (Subject& subject : subjects) {
                Run run =
                    spawnAndFeed(subject.command, workspace.home.string(), input, subject.replies);
                subject.times.push_back(run.milliseconds);
                subject.peaks.push_back(run.peakKiB);
            }
        }
        std::printf(
            "MCP mode start: spawn, initialize + tools/list, end of input; "
            "%d runs each, alternating\n",
            kRuns);
        for (const Subject& subject : subjects) {
            // From KiB to MiB: a median of 10240 prints as 10.0.
            std::printf("  %-20s median %7.2f ms   peak memory %5.1f MiB\n", subject.name,
                        median(subject.times), median(subject.peaks) / 1024.0);
        }
        const double ratio = median(subjects[0].times) / median(subjects[1].times);
        // Compares the unrounded ratio, so 3.001 prints as 3.00x and still counts as missed.
        const bool met = ratio <= kRatioGoal && libraries <= kLibraryGoal;
        std::printf(
            "  ratio %.2fx, %zu shared libraries mapped (goal: at most %.0fx and %zu): "
            "%s\n",
            ratio, libraries, kRatioGoal, kLibraryGoal, met ? "met" : "MISSED");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "McpStartBench: %s\n", error.what());
        return 1;
    }
    return 0;
}
