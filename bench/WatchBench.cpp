// The file watcher on a workspace of 10,000 items laid out as the tray
// application lays it out: how long start takes (a watch per folder and a
// snapshot of every file) beside a walk that lstat()s every entry of the same
// tree (goal: within 2x), measured in the same run; and a burst of 10,000
// writes: how long after the last write its batch arrives beyond the 0.8 s of
// latency and debounce (negative when the last writes fell into a window
// already open), and the CPU time of the watcher's threads per event.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "desktop/ConcreteFSEventsWatcher.h"
#include "platform/fs/Files.h"
#include "platform/time/Clock.h"
#include "platform/time/Scheduler.h"
#include "platform/uuid/Uuid.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaline;

// The name BM_BurstOf10000Writes repeats this number, so the two have to change together.
constexpr int kItemCount = 10000;

struct Workspace {
    fs::path home;
    fs::path org;
    // The path of every item, in creation order. The burst benchmark rewrites these files and
    // waits until as many distinct paths have been reported.
    std::vector<fs::path> files;

    Workspace() {
        // The process id in the name keeps two runs at the same time out of each other's trees.
        home = fs::temp_directory_path() / ("tessaline-watch-bench-" + std::to_string(::getpid()));
        org = home / "Tessaline" / "acme";
        std::vector<core::Space> spaces{
            {"unit", platform::Uuid::random(), "Platform Team", "write"},
            {"project", platform::Uuid::random(), "Q2 Launch", "write"},
            {"member", platform::Uuid::random(), "Alice", "owner"},
        };
        const char* types[] = {"task", "goal", "decision", "meeting", "document", "note"};
        const char* statuses[] = {"open", "in-progress", "done", "blocked"};
        for (int i = 0; i < kItemCount; ++i) {
            core::ContentItem item;
            item.id = platform::Uuid::random();
            // Since 3 divides 6, the type also settles the space: tasks and meetings land in the
            // unit, goals and documents in the project, decisions and notes with the member.
            item.typeKey = types[i % 6];
            // Built in a fresh string: "X" + a temporary string trips g++ 12's
            // false -Wrestrict at -O3.
            std::string contentId = "X";
            // Item 7 becomes X1-ACM-100007. Starting at 100000 keeps the number at six digits for
            // all items, up to 109999.
            contentId += std::to_string(i % 6) + "-ACM-" + std::to_string(100000 + i);
            item.contentId = std::move(contentId);
            item.title = "item " + std::to_string(i);
            item.slug = core::WorkspaceFileNaming::slug(item.title);
            item.status = statuses[i % 4];
            item.version = 1;
            const auto& space = spaces[i % 3];
            item.spaceType = space.spaceType;
            item.spaceId = space.spaceId;
            // Spreads the creation dates over 400 days: item 0 is from now, item 399 from 399 days
            // ago, and item 400 from now again.
            item.createdAt = platform::systemClock()->now() - std::chrono::hours(24 * (i % 400));
            item.body = std::string(900, 'w');
            fs::path file = core::WorkspaceFileNaming::fileURL(item, space, org);
            fs::create_directories(file.parent_path());
            platform::writeFileAtomically(file, core::MarkdownSerializer::serialize(item));
            files.push_back(file);
        }
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

const Workspace& workspace() {
    // Built on the first call and shared by the benchmarks, which fetch it before their loops so
    // that writing the files is not timed. Its destructor removes the tree when the program exits.
    static const Workspace instance;
    return instance;
}

void BM_WatcherStart(benchmark::State& state) {
    const auto& ws = workspace();
    // One watcher serves all iterations, so each start must be paired with the stop below, which
    // runs while the clock is paused.
    desktop::ConcreteFSEventsWatcher watcher({.scheduler = platform::makeThreadScheduler()});
    for (auto _ : state) {
        watcher.start(ws.org, [](std::vector<desktop::FileChangeEvent>) {});
        state.PauseTiming();
        watcher.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WatcherStart)->Unit(benchmark::kMillisecond);

// Counts the entries below a folder, going into sub-folders by recursion; the folder itself is not
// counted, and one that cannot be opened counts as 0.
std::size_t lstatWalk(const std::string& folder) {
    std::size_t count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // Following these two would make the recursion visit the same folder again without end.
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + entry->d_name;
        struct stat info {};
        // lstat does not follow links, so a link to a folder is counted but not entered. An entry
        // that cannot be examined is left out.
        if (::lstat(path.c_str(), &info) != 0)
            continue;
        ++count;
        if (S_ISDIR(info.st_mode))
            count += lstatWalk(path);
    }
    ::closedir(dir);
    return count;
}

void BM_LstatWalk(benchmark::State& state) {
    const auto& ws = workspace();
    for (auto _ : state)
        benchmark::DoNotOptimize(lstatWalk(ws.org.string()));
}
BENCHMARK(BM_LstatWalk)->Unit(benchmark::kMillisecond);

// Linux lists each thread of the process as a folder named by its id, so comparing two calls shows
// which threads were started in between.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// CPU time (user and system) the given threads of this process have used.
double threadCPUSeconds(const std::set<std::string>& ids) {
    double ticks = 0;
    for (const auto& id : ids) {
        std::ifstream in("/proc/self/task/" + id + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field is the thread's name in parentheses and may itself contain spaces or
        // parentheses, so only the last one marks its end. A thread that is gone gives no text and
        // is skipped.
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        // Skips the parenthesis and the space after it, so that reading starts at field 3.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        // Fields 3 to 13 precede utime (14) and stime (15).
        for (int i = 3; i <= 13; ++i)
            fields >> field;
        double user = 0, system = 0;
        fields >> user >> system;
        ticks += user + system;
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 25 ticks are 0.25 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void rewriteAll(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        // Rewrites the existing file in place and does not create a missing one. A file skipped
        // here is never reported, so the wait in the burst benchmark would run to its limit.
        int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            continue;
        [[maybe_unused]] auto written = ::write(fd, "---\ntitle: x\n---\nchanged\n", 26);
        ::close(fd);
    }
}

void BM_BurstOf10000Writes(benchmark::State& state) {
    const auto& ws = workspace();
    for (auto _ : state) {
        // Guards seen, events and delivered, which the watcher's callback changes while this
        // thread waits. All are declared before the watcher, so they outlive it.
        std::mutex mutex;
        std::condition_variable done;
        // One file can be reported more than once, so distinct paths decide when the burst is
        // complete, while events counts every report.
        std::set<fs::path> seen;
        std::size_t events = 0;
        std::chrono::steady_clock::time_point delivered;
        // Must be taken before the watcher and its scheduler exist, or their threads would not
        // stand out as new.
        auto before = threadIds();
        desktop::ConcreteFSEventsWatcher watcher({.scheduler = platform::makeThreadScheduler()});
        watcher.start(ws.org, [&](std::vector<desktop::FileChangeEvent> batch) {
            std::lock_guard guard(mutex);
            for (const auto& event : batch)
                seen.insert(event.path);
            events += batch.size();
            // Overwritten by each batch, so at the end it holds the arrival of the last one.
            delivered = std::chrono::steady_clock::now();
            done.notify_all();
        });
        // The watcher's own threads: its scheduler's and its event source's.
        std::set<std::string> watcherThreads;
        for (const auto& id : threadIds())
            if (!before.contains(id))
                watcherThreads.insert(id);
        // The reading after start is subtracted later, which leaves the cost of starting out of
        // the CPU figure.
        double cpu = threadCPUSeconds(watcherThreads);
        rewriteAll(ws.files);
        auto lastWrite = std::chrono::steady_clock::now();
        {
            std::unique_lock lock(mutex);
            // The predicate is checked under the lock before waiting, so batches that arrived
            // during the writes are not missed.
            done.wait_for(lock, std::chrono::seconds(30),
                          [&] { return seen.size() >= ws.files.size(); });
        }
        // Read before stop(), while the watcher's threads are still there to be read.
        cpu = threadCPUSeconds(watcherThreads) - cpu;
        watcher.stop();
        if (seen.size() < ws.files.size()) {
            state.SkipWithError("not every write was reported");
            return;
        }
        std::chrono::duration<double> delay = delivered - lastWrite;
        // A last batch 0.95 s after the last write gives 150; one after 0.7 s gives -100.
        state.counters["delay_beyond_0.8s_ms"] = (delay.count() - 0.8) * 1000;
        // Seconds per event turned into microseconds: 0.05 s over 10,000 events gives 5.
        state.counters["watcher_cpu_us_per_event"] = cpu / static_cast<double>(events) * 1e6;
        state.counters["events"] = static_cast<double>(events);
    }
}
// Real time is used because this thread mostly waits for others. The benchmark is registered last,
// so the start and walk measurements see the files before they are rewritten.
BENCHMARK(BM_BurstOf10000Writes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
