// Writing 10,000 item files through the workspace manager and reading every
// front matter back, beside the same bytes written with plain
// open/write/rename calls and read back with open/read. The workspace path
// adds path checks, serialising, folder creation and YAML parsing; the goal
// is to stay within one and a half times the plain file work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"

namespace {
namespace fs = std::filesystem;
using namespace tessaline;

// Sets the number of items built, the space reserved for paths and the items-per-second figures of
// both benchmarks.
constexpr int kItems = 10'000;

// Type and status follow from i: item 7 is a "goal" (7 % 6 = 1) in "review" (7 % 4 = 3), with
// content id X-7. The ids are random, so they differ from run to run but keep their length.
std::vector<core::ContentItem> makeItems() {
    const char* types[] = {"task", "goal", "document", "note", "meeting", "decision"};
    const char* statuses[] = {"open", "in-progress", "done", "review"};
    std::vector<core::ContentItem> items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
        core::ContentItem item{};
        item.id = platform::Uuid::random();
        item.typeKey = types[i % 6];
        item.contentId = "X-" + std::to_string(i);
        item.slug = "item-number-" + std::to_string(i);
        // A colon followed by a space cannot stand in a plain YAML value, so this title, like the
        // "p1: urgent" label, makes the serialiser and the parser handle quoting.
        item.title = "Item " + std::to_string(i) + ": a title with a colon";
        item.status = statuses[i % 4];
        item.priority = "high";
        item.assignedTo = platform::Uuid::random();
        item.createdBy = platform::Uuid::random();
        item.createdAt = platform::parseISO8601("2025-03-01T10:20:30.123Z");
        item.updatedAt = platform::parseISO8601("2025-03-02T10:20:30.123Z");
        item.spaceType = "unit";
        item.spaceId = platform::Uuid::random();
        item.version = i;
        item.contentHash = std::string(64, 'a');
        item.metadata = core::Metadata{
            {"estimate", core::AnyCodableValue(5)},
            {"labels", core::AnyCodableValue(core::AnyCodableValue::Array{"auth", "p1: urgent"})},
            {"doc_type", core::AnyCodableValue("guides")},
        };
        item.body = std::string(400, 'b') + "\n\nMore text.";
        items.push_back(std::move(item));
    }
    return items;
}

core::Space makeSpace() {
    core::Space space{};
    space.spaceType = "unit";
    space.spaceId = platform::Uuid::random();
    space.spaceName = "Bench Team";
    space.permission = "write";
    return space;
}

fs::path freshFolder() {
    // mkdtemp fills in the X characters inside this string, so it must be writable; the caller
    // removes the folder.
    std::string pattern = (fs::temp_directory_path() / "tessaline-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

const std::vector<core::ContentItem>& items() {
    // Kept for the whole run, so both benchmarks work on the same items, random ids included.
    static const std::vector<core::ContentItem> all = makeItems();
    return all;
}

void BM_WorkspaceWriteItemThenReadFrontMatter(benchmark::State& state) {
    core::Space space = makeSpace();
    for (auto _ : state) {
        state.PauseTiming();
        fs::path root = freshFolder();
        // A new manager over an empty root for each iteration, so no folder or file from the
        // previous one is there to be reused.
        core::ConcreteWorkspaceManager manager(root);
        std::vector<fs::path> files;
        files.reserve(kItems);
        state.ResumeTiming();

        // All files are written before any is read, the same order as in the plain benchmark, so
        // the two times cover matching work.
        for (const auto& item : items()) {
            manager.writeItem(item, space);
        }
        for (const auto& item : items()) {
            // The path is worked out again from the same item and space that writeItem was given,
            // and this is part of the measured time.
            auto parsed = manager.readFrontMatter(manager.fileURL(item, space));
            if (!parsed) {
                state.SkipWithError("front matter not read back");
            }
            // Keeps the compiler from dropping the parse because its result is not otherwise used.
            benchmark::DoNotOptimize(parsed);
        }

        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void writePlain(const fs::path& target, const std::string& bytes) {
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces the target in one step. The name is fixed, so only one write per folder
    // may be under way at a time.
    fs::path temporary = target.parent_path() / ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The conditions run from left to right and stop at the first failure, so the rename happens
    // only after the whole text is written and the file closed. A short write counts as a failure.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("plain write failed");
    }
}

std::string readPlain(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    char buffer[65536];
    ssize_t got = 0;
    // read returns 0 at the end of the file, which ends the loop. An item file with its body of
    // some 400 characters fits the buffer, so one read fetches it and a second finds the end.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void BM_PlainOpenWriteRenameThenRead(benchmark::State& state) {
    core::Space space = makeSpace();
    // The same bytes at the same paths, prepared outside the timing.
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& item : items()) {
        files.emplace_back(core::WorkspaceFileNaming::relativePath(item, space),
                           core::MarkdownSerializer::serialize(item));
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::path root = freshFolder();
        for (const auto& [relative, bytes] : files) {
            // writePlain does not create folders and would throw without them. They are made while
            // the clock is stopped, so the plain time covers file work alone.
            fs::create_directories((root / relative).parent_path());
        }
        state.ResumeTiming();

        for (const auto& [relative, bytes] : files) {
            writePlain(root / relative, bytes);
        }
        for (const auto& [relative, bytes] : files) {
            // The bytes are read but not parsed, which leaves YAML parsing as a cost of the
            // workspace benchmark only.
            benchmark::DoNotOptimize(readPlain(root / relative));
        }

        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Both benchmarks run the same fixed number of iterations, so their averages rest on equally many
// passes over the 10,000 files.
BENCHMARK(BM_WorkspaceWriteItemThenReadFrontMatter)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainOpenWriteRenameThenRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Defines main, so this source is built as a program of its own and cannot be linked together with
// another that does the same.
BENCHMARK_MAIN();
