// MCP mode on a workspace of 10,000 items laid out as the tray application
// lays it out: how fast the server answers the handshake and the tool list
// (goal: under 10 ms whatever the workspace size), and how its full-workspace
// search and listing compare with single-threaded ripgrep over the same tree
// (goal: within 2x), measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/agents/ConcreteMCPServer.h"
#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/json/Json.h"
#include "platform/time/Clock.h"
#include "platform/uuid/Uuid.h"

// Measures the MCP server from two sides over one generated workspace: in process, by handing
// JSON-RPC lines to a server object, and as a spawned program fed through pipes. Single-threaded
// rg then runs over the same tree for comparison. The tree is built by the first call to
// workspace() and shared from then on, so the benchmarks can run in whatever order or alone.
// Request lines are built ahead of the timed loops, while replies are checked inside them; an
// unexpected reply stops the measurement with an exception or a skip.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tessaline::core::ConcreteMCPServer;
using tessaline::platform::Json;

// The index runs from 0 to 9999, so content ids go from X0-ACM-100000 to X3-ACM-109999, and all
// their numbers have six digits.
constexpr int kItemCount = 10000;
// A word no item holds, so search reads every file and finds nothing.
constexpr const char* kAbsentWord = "zyzzogeton";

// The draws below take next() % 18, so this list's length and that number have to change together:
// a shorter list would be read past its end. kAbsentWord must stay out of it.
const char* const kWords[] = {"release", "login",   "token",  "review", "customer", "latency",
                              "plan",    "quarter", "budget", "design", "incident", "owner",
                              "deploy",  "metric",  "draft",  "agenda", "follow",   "risk"};

// The generated workspace: ~/Tessaline/acme with three spaces, removed at exit.
struct Workspace {
    // Handed to the spawned program as HOME, which is how that program comes to work on this tree
    // and not on the user's own.
    fs::path home;
    fs::path root;  // ~/Tessaline, the MCP server's root

    Workspace() {
        // The process id keeps two benchmark processes running at the same time in separate trees,
        // so neither deletes the other's files.
        home = fs::temp_directory_path() / ("tessaline-mcp-bench-" + std::to_string(::getpid()));
        root = home / "Tessaline";
        fs::path org = root / "acme";
        std::vector<tessaline::core::Space> spaces{
            {"unit", tessaline::platform::Uuid::random(), "Platform Team", "write"},
            {"project", tessaline::platform::Uuid::random(), "Q2 Launch", "write"},
            {"member", tessaline::platform::Uuid::random(), "Alice", "owner"},
        };
        const char* types[] = {"task", "goal", "decision", "meeting", "document", "note"};
        const char* statuses[] = {"open", "in-progress", "done", "blocked"};
        unsigned seed = 12345;
        // A fixed seed makes titles, statuses and bodies the same in each run, though ids and
        // dates differ. Unsigned arithmetic wraps by definition: the first draw is 3554416254, and
        // 3554416254 % 18 is 12, so the first title starts with "deploy".
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        for (int i = 0; i < kItemCount; ++i) {
            tessaline::core::ContentItem item;
            item.id = tessaline::platform::Uuid::random();
            item.typeKey = types[i % 6];
            item.contentId.append("X").append(std::to_string(i % 6)).append("-ACM-");
            item.contentId.append(std::to_string(100000 + i));
            item.title.append(kWords[next() % 18]).append(" ").append(kWords[next() % 18]);
            // The index keeps titles apart when two items draw the same pair of words.
            item.title.append(" ").append(std::to_string(i));
            item.slug = tessaline::core::WorkspaceFileNaming::slug(item.title);
            item.status = statuses[next() % 4];
            item.priority = "medium";
            item.version = 1 + i % 7;
            // Since 3 divides 6, an item's type settles its space: task and meeting go to the unit
            // space, goal and document to the project, decision and note to the member.
            const auto& space = spaces[i % 3];
            item.spaceType = space.spaceType;
            item.spaceId = space.spaceId;
            // Spreads creation over 400 days, 25 items to a day. Item 401 is dated 24 hours back,
            // just like item 1.
            item.createdAt =
                tessaline::platform::systemClock()->now() - std::chrono::hours(24 * (i % 400));
            std::string body;
            // Each pass adds a whole word and its separator, at most 11 bytes, so a body ends up
            // between 900 and 910 bytes long.
            while (body.size() < 900) {
                body += kWords[next() % 18];
                body += (next() % 9 == 0) ? ".\n\n" : " ";
            }
            item.body = body;
            fs::path file = tessaline::core::WorkspaceFileNaming::fileURL(item, space, org);
            // Does nothing when the folder is already there, so it can be called for each file
            // without tracking which folders exist.
            fs::create_directories(file.parent_path());
            tessaline::platform::writeFileAtomically(
                file, tessaline::core::MarkdownSerializer::serialize(item));
        }
        tessaline::platform::writeFileAtomically(org / "AGENTS.md", "# Acme\n");
    }
    ~Workspace() {
        std::error_code ignored;
        // The overload with an error code does not throw for file system errors; an exception
        // leaving a destructor would end the process.
        fs::remove_all(home, ignored);
    }
};

const Workspace& workspace() {
    // Built once, on the first call, and destroyed at normal exit. The benchmarks call this before
    // their timed loops, so writing 10,000 files is not measured.
    static const Workspace instance;
    return instance;
}

std::string request(int id, const std::string& method, const Json& params) {
    // The process benchmark ends each message with a newline, so the dumped text must stay on one
    // line.
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The server's answer, checked to be a result.
std::string answer(ConcreteMCPServer& server, const std::string& line) {
    std::optional<std::string> reply = server.handleMessage(line);
    // JSON-RPC puts a failure under "error" and leaves "result" out, so an error reply throws here
    // just like no reply. The check is timed along with the reply, and a text search costs less
    // than parsing.
    if (!reply || reply->find("\"result\"") == std::string::npos) {
        throw std::runtime_error("no result for " + line);
    }
    return *reply;
}

void BM_InitializeAndToolsList(benchmark::State& state) {
    ConcreteMCPServer server(workspace().root, nullptr);
    const std::string initialize = request(1, "initialize",
                                           {{"protocolVersion", "2025-06-18"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    const std::string toolsList = request(2, "tools/list", Json::object());
    // One iteration is both requests, so the reported time is for the pair. The server is made
    // outside the loop, so its construction is not counted.
    for (auto _ : state) {
        benchmark::DoNotOptimize(answer(server, initialize));
        benchmark::DoNotOptimize(answer(server, toolsList));
    }
}
BENCHMARK(BM_InitializeAndToolsList)->Unit(benchmark::kMicrosecond);

void BM_Search_WholeWorkspace(benchmark::State& state) {
    ConcreteMCPServer server(workspace().root, nullptr);
    const std::string search =
        request(3, "tools/call", {{"name", "search"}, {"arguments", {{"query", kAbsentWord}}}});
    for (auto _ : state) {
        std::string reply = answer(server, search);
        // A hit would mean the word has got into the workspace, and the time would no longer be
        // that of a search that finds nothing.
        if (reply.find("No results found") == std::string::npos)
            state.SkipWithError("hit");
    }
}
BENCHMARK(BM_Search_WholeWorkspace)->Unit(benchmark::kMillisecond);

void BM_ListContent_WholeWorkspace(benchmark::State& state) {
    ConcreteMCPServer server(workspace().root, nullptr);
    // Tasks are the items with i % 6 == 0, 1667 of the 10,000. The limit lies far above that, so
    // it does not cut the listing short.
    const std::string list = request(
        4, "tools/call",
        {{"name", "list_content"}, {"arguments", {{"type_key", "task"}, {"limit", 1000000}}}});
    for (auto _ : state)
        benchmark::DoNotOptimize(answer(server, list));
}
BENCHMARK(BM_ListContent_WholeWorkspace)->Unit(benchmark::kMillisecond);

// Runs a program with its output thrown away and returns its exit status.
int run(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // exec takes writable char pointers. argv points into these strings, so the copy must outlive
    // the spawn and not change once the pointers are taken.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copy)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The variant with p looks the name up in PATH, so a bare "rg" works. It returns an error
    // number instead of setting errno.
    int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; -1 stands for that and for a failed start,
    // and matches neither 0 nor 1, the values callers expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program itself, next to this benchmark in the build folder.
std::string programPath() {
    // Goes up twice, from build/bench/program to build/bench and then to build, before going down
    // into app.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "tessaline")
        .string();
}

// The whole road an agent sees at start: the program started in MCP mode on
// the workspace, initialize and tools/list answered, input closed, exit.
void BM_ProcessStartInitializeAndToolsList(benchmark::State& state) {
    const std::string input = request(1, "initialize",
                                      {{"protocolVersion", "2025-06-18"},
                                       {"capabilities", Json::object()},
                                       {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}) +
                              "\n" + request(2, "tools/list", Json::object()) + "\n";
    std::string home = "HOME=" + workspace().home.string();
    std::string program = programPath();
    // Checked before the loop, so a build without the program skips this benchmark and leaves the
    // others to run.
    if (!fs::exists(program)) {
        state.SkipWithError("the tessaline program is not built");
        return;
    }
    for (auto _ : state) {
        // The child reads from in[0] and writes to out[1]; this side keeps in[1] and out[0].
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // If the child kept the write end of its own input, it would never see that input end, and
        // the read loop below would wait forever.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string mode = "--mcp";
        char* argv[] = {program.data(), mode.data(), nullptr};
        // HOME is the whole environment, so settings in the caller's shell do not affect the time.
        char* envp[] = {home.data(), nullptr};
        pid_t pid = 0;
        int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (failed != 0) {
            state.SkipWithError("cannot start the program");
            break;
        }
        benchmark::DoNotOptimize(::write(in[1], input.data(), input.size()));
        ::close(in[1]);
        std::string output;
        char buffer[65536];
        ssize_t got;
        // read returns 0 once the last write end of the pipe is closed, which normally happens
        // when the child exits. That is why this process closes out[1] right after the spawn.
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, got);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Two requests give two replies of one line each; a missing reply or an extra line of
        // output shows up in this count.
        if (std::count(output.begin(), output.end(), '\n') != 2) {
            state.SkipWithError("unexpected output");
            break;
        }
    }
}
BENCHMARK(BM_ProcessStartInitializeAndToolsList)->Unit(benchmark::kMillisecond);

// Single-threaded ripgrep doing the same work: a case-insensitive search of
// every file for a word that is not there, and the files naming a type.
void ripgrep(benchmark::State& state, std::vector<std::string> arguments, int expectedStatus) {
    // With the root added last, the search becomes: rg -j1 --no-messages -i -F -l zyzzogeton root.
    // Starting rg is part of each iteration.
    arguments.insert(arguments.begin(), {"rg", "-j1", "--no-messages"});
    arguments.push_back(workspace().root.string());
    for (auto _ : state) {
        if (run(arguments) != expectedStatus) {
            state.SkipWithError("rg failed or is not installed");
            break;
        }
    }
}

void BM_Ripgrep_Search(benchmark::State& state) {
    // rg exits with 1 when nothing matches, which is the expected outcome here; 0 would mean the
    // word was found.
    ripgrep(state, {"-i", "-F", "-l", kAbsentWord}, 1);
}
BENCHMARK(BM_Ripgrep_Search)->Unit(benchmark::kMillisecond);

void BM_Ripgrep_ListByType(benchmark::State& state) {
    // With -l, rg can leave a file at its first match, so a file with the type in its front matter
    // need not be read to the end.
    ripgrep(state, {"-F", "-l", "-g", "*.md", "type: task"}, 0);
}
BENCHMARK(BM_Ripgrep_ListByType)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
