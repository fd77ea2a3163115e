// AGENTS.md regeneration on a workspace of 10,000 items laid out as the tray
// application lays it out. The sync-error scan reads the start of every item
// file, so it is measured against a bare walk that opens every Markdown file
// and reads its first 2,048 bytes (goal: within 1.5x), in the same run. A
// full regeneration with unchanged inputs writes no file; its time is the
// scan's plus the texts' hashes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/ConcreteAgentsGenerator.h"
#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
#include "platform/uuid/Uuid.h"

namespace {

namespace fs = std::filesystem;
using tessaline::core::CapabilityDefinition;
using tessaline::core::ConcreteAgentsGenerator;
using tessaline::core::ContentTypeDefinition;
using tessaline::core::Space;

constexpr int kItemCount = 10000;
// One item in this many carries a sync error.
constexpr int kRejectedEvery = 500;

// The pickers below take a number modulo 18, the length of this list, so both have to change
// together.
const char* const kWords[] = {"release", "login",   "token",  "review", "customer", "latency",
                              "plan",    "quarter", "budget", "design", "incident", "owner",
                              "deploy",  "metric",  "draft",  "agenda", "follow",   "risk"};

// The organisation folder with three spaces, removed at exit.
struct Workspace {
    fs::path home;
    fs::path root;
    std::vector<Space> spaces;

    Workspace() {
        // The process id keeps runs at the same time in separate folders. The destructor removes
        // this whole folder, not just the organisation's root within it.
        home = fs::temp_directory_path() / ("tessaline-agents-bench-" + std::to_string(::getpid()));
        root = home / "Tessaline" / "acme";
        spaces = {
            {"unit", tessaline::platform::Uuid::random(), "Platform Team", "write"},
            {"project", tessaline::platform::Uuid::random(), "Q2 Launch", "write"},
            {"member", tessaline::platform::Uuid::random(), "Alice", "owner"},
        };
        const char* types[] = {"task", "goal", "decision", "meeting", "document", "note"};
        const char* statuses[] = {"open", "in-progress", "done", "blocked"};
        // A fixed seed gives the same titles, statuses and bodies in every run; the ids and
        // creation times still differ. The unsigned arithmetic wraps around by definition, so the
        // overflow in the step is intended.
        unsigned seed = 12345;
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        for (int i = 0; i < kItemCount; ++i) {
            tessaline::core::ContentItem item;
            item.id = tessaline::platform::Uuid::random();
            // Types repeat every six items and spaces every three, so a type always lands in the
            // same space: items 0 and 3 (task and meeting) both go to the first, 1 and 4 to the
            // second, 2 and 5 to the third.
            item.typeKey = types[i % 6];
            item.contentId.append("X").append(std::to_string(i % 6)).append("-ACM-");
            item.contentId.append(std::to_string(100000 + i));
            item.title.append(kWords[next() % 18]).append(" ").append(kWords[next() % 18]);
            // The item's number ends the title, which keeps titles apart even when the same two
            // words are drawn again.
            item.title.append(" ").append(std::to_string(i));
            item.slug = tessaline::core::WorkspaceFileNaming::slug(item.title);
            item.status = statuses[next() % 4];
            item.priority = "medium";
            item.version = 1 + i % 7;
            const auto& space = spaces[i % 3];
            item.spaceType = space.spaceType;
            item.spaceId = space.spaceId;
            // Creation times are spread over the last 400 days, one day further back per item:
            // item 399 is 399 days old, item 400 starts again at now.
            item.createdAt = std::chrono::floor<std::chrono::microseconds>(
                std::chrono::system_clock::now() - std::chrono::hours(24 * (i % 400)));
            std::string body;
            // Words are added until the body has at least 900 bytes, so it ends slightly above
            // that. About one word in nine closes a paragraph.
            while (body.size() < 900) {
                body += kWords[next() % 18];
                body += (next() % 9 == 0) ? ".\n\n" : " ";
            }
            item.body = body;
            std::string text = tessaline::core::MarkdownSerializer::serialize(item);
            // Hits items 0, 500, 1000 and so on up to 9500, 20 in all, the number the scan is
            // checked against.
            if (i % kRejectedEvery == 0) {
                // Placed directly after the first line, so the two keys stand near the start of
                // the file, the part the scan reads.
                text.insert(text.find('\n') + 1,
                            "_sync_error: \"Invalid type: banana\"\n"
                            "_rejected_at: \"2026-01-01T00:00:00Z\"\n");
            }
            fs::path file = tessaline::core::WorkspaceFileNaming::fileURL(item, space, root);
            fs::create_directories(file.parent_path());
            tessaline::platform::writeFileAtomically(file, text);
        }
    }
    ~Workspace() {
        // The overload with an error code reports a failed removal there instead of throwing,
        // which in a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

// Laid out on the first call and shared by the benchmarks after that, since writing 10,000 files
// for each would take long. The folder goes when the static object is destroyed at exit.
const Workspace& workspace() {
    static const Workspace instance;
    return instance;
}

void BM_ScanSyncErrors(benchmark::State& state) {
    ConcreteAgentsGenerator generator(workspace().root);
    for (auto _ : state) {
        auto errors = generator.scanSyncErrors();
        // Expects 10000 / 500 = 20 errors, so a scan that became fast by missing files does not
        // pass as a result. SkipWithError does not leave the loop by itself, hence the break.
        if (errors.size() != kItemCount / kRejectedEvery) {
            state.SkipWithError("wrong number of sync errors");
            break;
        }
    }
}
BENCHMARK(BM_ScanSyncErrors)->Unit(benchmark::kMillisecond);

// The least the scan has to do: every Markdown file opened and its first
// 2,048 bytes read.
void BM_BareWalkReadingFileStarts(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t files = 0;
        tessaline::platform::walkFolder(
            workspace().root, [&](const tessaline::platform::WalkEntry& entry) {
                if (entry.type == fs::file_type::regular && entry.name.ends_with(".md")) {
                    // Opened relative to the folder's descriptor, so the path above it is not
                    // resolved again for each file. The call needs a terminated string, so it
                    // relies on the entry's name ending in a null character.
                    int fd = ::openat(entry.folder, entry.name.data(), O_RDONLY | O_CLOEXEC);
                    char buffer[2048];
                    // Only a file that gave at least one byte is counted, so an unreadable or
                    // empty one shows up in the total below.
                    if (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
                        ++files;
                    }
                    ::close(fd);
                }
                return tessaline::platform::WalkStep::next;
            });
        if (files != kItemCount) {
            state.SkipWithError("wrong number of files");
            break;
        }
    }
}
BENCHMARK(BM_BareWalkReadingFileStarts)->Unit(benchmark::kMillisecond);

// The keys repeat the types the workspace's items are given; a type added there belongs here too.
std::vector<ContentTypeDefinition> contentTypes() {
    std::vector<ContentTypeDefinition> types;
    for (const char* key : {"task", "goal", "decision", "meeting", "document", "note"}) {
        types.push_back({.typeKey = key, .typeCode = "X", .displayName = key});
    }
    return types;
}

std::vector<CapabilityDefinition> capabilities() {
    std::vector<CapabilityDefinition> result;
    // Thirty entries, ten of each kind. Each definition has 2,000 characters, so there are 60,000
    // characters of definitions to work through in every regeneration.
    for (int i = 0; i < 30; ++i) {
        CapabilityDefinition capability{.capType = i % 3 == 0   ? "workflow"
                                                   : i % 3 == 1 ? "agent"
                                                                : "tool",
                                        .slug = "capability-" + std::to_string(i),
                                        .displayName = "Capability " + std::to_string(i)};
        capability.definition = std::string(2000, 'd');
        capability.sortOrder = i;
        result.push_back(capability);
    }
    return result;
}

// The shell's regeneration after a sync cycle that changed nothing the texts
// show: the root text (with its scan), the capability files, each space.
void BM_RegenerateUnchanged(benchmark::State& state) {
    const Workspace& ws = workspace();
    tessaline::core::Organization org{.name = "Acme", .slug = "acme"};
    tessaline::core::OrgMember member{.role = "member", .username = "alice", .scopeCode = "ALC"};
    const auto types = contentTypes();
    const auto caps = capabilities();
    ConcreteAgentsGenerator generator(ws.root);
    // Adds up the files written by the three steps, so one number tells whether any of them wrote.
    // The inputs are built once outside and passed unchanged to each call.
    auto regenerate = [&] {
        std::size_t written =
            generator.generateRootAgents(org, member, ws.spaces, types, caps, std::nullopt, {})
                .written.size();
        written += generator.writeCapabilityFiles(caps, ws.spaces).written.size();
        for (const auto& space : ws.spaces) {
            written += generator.generateSpaceAgents(space, types, {}).written.size();
        }
        return written;
    };
    // The first run, outside the timing, writes the files that the measured runs then find up to
    // date.
    regenerate();
    for (auto _ : state) {
        if (regenerate() != 0) {
            state.SkipWithError("an unchanged regeneration wrote a file");
            break;
        }
    }
}
// Registered after the bare walk, which expects exactly 10,000 Markdown files: the texts generated
// here go into the same workspace and could change that count if they came first.
BENCHMARK(BM_RegenerateUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
