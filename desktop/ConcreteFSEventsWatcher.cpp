#include "desktop/ConcreteFSEventsWatcher.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace tessaline::desktop {
namespace {

namespace Flags = platform::WatchFlags;

// Only the pieces below the watched folder count: a home folder that happens
// to hold "_system" or ".tessaline" must not silence every edit.
bool shouldIgnore(std::string_view path, std::string_view root) {
    std::string_view below = path;
    if (path.starts_with(root) &&
        (path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/'))) {
        below = path.substr(root.size());
    }
    std::size_t start = 0;
    while (start <= below.size()) {
        std::size_t end = below.find('/', start);
        if (end == std::string_view::npos)
            end = below.size();
        std::string_view piece = below.substr(start, end - start);
        if (piece == ".quarantine" || piece == "_system" || piece == ".tessaline")
            return true;
        start = end + 1;
    }
    return path.ends_with("/AGENTS.md");
}

std::optional<FileChangeEvent::EventType> classify(std::uint32_t flags) {
    using Type = FileChangeEvent::EventType;
    if (flags & Flags::created)
        return Type::created;
    if (flags & Flags::removed)
        return Type::deleted;
    if (flags & Flags::renamed)
        return Type::renamed;
    if (flags & Flags::modified)
        return Type::modified;
    return std::nullopt;
}

std::atomic<unsigned> nextWatcherNumber{0};

}  // namespace

struct ConcreteFSEventsWatcher::State {
    std::shared_ptr<platform::Scheduler> scheduler;
    std::shared_ptr<platform::Clock> clock;
    FSEventsWatcherOptions options;
    // Keys of this watcher's work on a scheduler that others may share.
    std::string keyPrefix;

    // Guards excludedPaths only; never held while another lock is taken.
    std::mutex lock;
    std::unordered_set<std::string> excludedPaths;

    std::mutex pendingMutex;
    std::vector<FileChangeEvent> pendingEvents;

    // Held for a whole flush, so start and stop wait for a handler call in
    // progress; handlerMutex guards the handler itself.
    std::mutex callMutex;
    std::atomic<std::thread::id> callingThread{};
    std::mutex handlerMutex;
    Handler handler;

    std::mutex rootMutex;
    std::string root;

    // The event source; start and stop replace it one at a time.
    std::mutex streamMutex;
    std::unique_ptr<platform::FolderWatch> stream;

    std::string flushKey() const { return keyPrefix + "flush"; }
    std::string exclusionKey(const std::string& path) const {
        return keyPrefix + "exclusion:" + path;
    }

    bool isExcluded(const std::string& path) {
        std::lock_guard guard(lock);
        return coveredBy(excludedPaths, path);
    }

    // An excluded folder covers everything below it: a folder the program
    // moves whole is one exclusion, not one per file.
    static bool coveredBy(const std::unordered_set<std::string>& excluded,
                          const std::string& path) {
        if (excluded.empty())
            return false;
        for (std::size_t end = path.size(); end != std::string::npos && end > 0;
             end = path.rfind('/', end - 1)) {
            if (excluded.contains(path.substr(0, end)))
                return true;
        }
        return false;
    }

    // Replaces the handler without ever doing so during its call, unless the
    // call itself is the one replacing it.
    void setHandler(Handler next) {
        std::unique_lock<std::mutex> call;
        if (callingThread.load() != std::this_thread::get_id())
            call = std::unique_lock(callMutex);
        std::lock_guard guard(handlerMutex);
        handler = std::move(next);
    }

    // Events of an ended watch never reach a handler, neither the old one nor
    // the one a later start brings.
    void dropPending() {
        scheduler->cancel(flushKey());
        std::lock_guard guard(pendingMutex);
        pendingEvents.clear();
    }

    void flush() {
        std::unordered_set<std::string> excluded;
        {
            std::lock_guard guard(lock);
            excluded = excludedPaths;
        }
        std::vector<FileChangeEvent> events;
        {
            std::lock_guard guard(pendingMutex);
            events.swap(pendingEvents);
        }
        std::erase_if(events, [&](const FileChangeEvent& event) {
            return coveredBy(excluded, event.path.string());
        });
        if (events.empty())
            return;
        std::lock_guard call(callMutex);
        Handler current;
        {
            std::lock_guard guard(handlerMutex);
            current = handler;
        }
        if (!current)
            return;
        callingThread.store(std::this_thread::get_id());
        try {
            current(std::move(events));
        } catch (...) {
            // A failing handler loses its batch, never the watcher.
        }
        callingThread.store(std::thread::id{});
    }
};

ConcreteFSEventsWatcher::ConcreteFSEventsWatcher(FSEventsWatcherOptions options)
    : scheduler_(options.scheduler), state_(std::make_shared<State>()) {
    if (!scheduler_)
        throw std::invalid_argument("the file watcher needs the program's scheduler");
    state_->scheduler = scheduler_;
    state_->clock = options.clock ? options.clock : platform::systemClock();
    state_->options = std::move(options);
    state_->keyPrefix = "fswatcher" + std::to_string(nextWatcherNumber++) + ":";
}

ConcreteFSEventsWatcher::~ConcreteFSEventsWatcher() {
    {
        std::lock_guard guard(state_->streamMutex);
        state_->stream.reset();
    }
    state_->setHandler(nullptr);
    scheduler_->cancel(state_->flushKey());
    // Work still queued holds the state only weakly and finds it gone.
    state_->scheduler.reset();
    state_.reset();
}

void ConcreteFSEventsWatcher::start(const std::filesystem::path& folder, Handler handler) {
    std::lock_guard guard(state_->streamMutex);
    state_->stream.reset();
    state_->dropPending();
    state_->setHandler(std::move(handler));
    std::string root = platform::FolderWatch::rootText(folder.string());
    {
        std::lock_guard rootGuard(state_->rootMutex);
        state_->root = root;
    }
    std::weak_ptr<State> weak = state_;
    try {
        state_->stream = std::make_unique<platform::FolderWatch>(
            root,
            [this, weak](std::vector<platform::WatchEvent> events) {
                // The source is ended before the watcher goes away, so `this`
                // is alive while the state is.
                if (auto state = weak.lock())
                    processStreamEvents(events);
            },
            platform::FolderWatchOptions{.latency = state_->options.latency});
    } catch (const platform::FolderWatchError& error) {
        throw FSEventsError(FSEventsError::Code::failedToCreateStream, error.what());
    }
}

void ConcreteFSEventsWatcher::stop() {
    {
        std::lock_guard guard(state_->streamMutex);
        if (!state_->stream)
            return;
        state_->stream.reset();
    }
    state_->dropPending();
    state_->setHandler(nullptr);
}

void ConcreteFSEventsWatcher::excludePathTemporarily(const std::string& path) {
    {
        std::lock_guard guard(state_->lock);
        state_->excludedPaths.insert(path);
    }
    // Under one key per path, a later call replaces an earlier call's end: the
    // exclusion lasts until the latest one is due.
    std::weak_ptr<State> weak = state_;
    scheduler_->schedule(state_->exclusionKey(path), state_->options.exclusionLifetime,
                         [weak, path] {
                             if (auto state = weak.lock()) {
                                 std::lock_guard guard(state->lock);
                                 state->excludedPaths.erase(path);
                             }
                         });
}

void ConcreteFSEventsWatcher::removeExclusion(const std::string& path) {
    {
        std::lock_guard guard(state_->lock);
        state_->excludedPaths.erase(path);
    }
    scheduler_->cancel(state_->exclusionKey(path));
}

void ConcreteFSEventsWatcher::processStreamEvents(const std::vector<platform::WatchEvent>& events) {
    std::string root;
    {
        std::lock_guard guard(state_->rootMutex);
        root = state_->root;
    }
    std::vector<FileChangeEvent> batch;
    for (const auto& event : events) {
        if (!(event.flags & Flags::isFile) || !event.path.ends_with(".md") ||
            shouldIgnore(event.path, root) || state_->isExcluded(event.path)) {
            continue;
        }
        auto type = classify(event.flags);
        if (!type)
            continue;
        batch.push_back(
            FileChangeEvent{.path = event.path, .type = *type, .timestamp = state_->clock->now()});
    }
    if (batch.empty())
        return;
    {
        std::lock_guard guard(state_->pendingMutex);
        state_->pendingEvents.insert(state_->pendingEvents.end(),
                                     std::make_move_iterator(batch.begin()),
                                     std::make_move_iterator(batch.end()));
    }
    // Scheduling under the flush's key drops the flush already waiting: the
    // batch goes out once the folder has been quiet for the whole interval.
    std::weak_ptr<State> weak = state_;
    scheduler_->schedule(state_->flushKey(), state_->options.debounceInterval, [weak] {
        if (auto state = weak.lock())
            state->flush();
    });
}

}  // namespace tessaline::desktop
