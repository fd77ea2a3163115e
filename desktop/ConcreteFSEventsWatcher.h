#pragma once

// Reports the member's edits to the Markdown files of the workspace: events of
// the folder tree's event source are filtered (only regular .md files, none in
// the quarantine, system or tool folders, no AGENTS.md, nothing the client is
// writing itself), classified, and handed on in one batch once the folder has
// been quiet for the debounce interval.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/FSEventsError.h"
#include "desktop/FileWatcherProtocol.h"
#include "platform/time/Clock.h"
#include "platform/time/Scheduler.h"
#include "platform/watch/FolderWatch.h"

namespace tessaline::desktop {

struct FSEventsWatcherOptions {
    // Required: the program's scheduler, which runs the collection's flush,
    // the handler and the ends of exclusions, one at a time.
    std::shared_ptr<platform::Scheduler> scheduler;
    // Stamps the events. Absent: the system clock.
    std::shared_ptr<platform::Clock> clock;
    platform::Duration debounceInterval = std::chrono::milliseconds(500);
    platform::Duration exclusionLifetime = std::chrono::seconds(30);
    // How long the event source collects before it delivers.
    std::chrono::milliseconds latency{300};
};

class ConcreteFSEventsWatcher final : public FileWatcherProtocol {
  public:
    explicit ConcreteFSEventsWatcher(FSEventsWatcherOptions options);
    ~ConcreteFSEventsWatcher() override;
    ConcreteFSEventsWatcher(const ConcreteFSEventsWatcher&) = delete;
    ConcreteFSEventsWatcher& operator=(const ConcreteFSEventsWatcher&) = delete;

    // A watch already running is ended first, so a restart never doubles the
    // events. The new handler is in place even when the start fails.
    void start(const std::filesystem::path& folder, Handler handler) override;
    void stop() override;

    // Drops events of this path, and of every path below it when it is a
    // folder, until the exclusion lifetime has passed since the latest call
    // for it, or until removeExclusion.
    void excludePathTemporarily(const std::string& path);
    void removeExclusion(const std::string& path);

    // Where the event source's batches enter: filters, classifies and queues
    // them for the next flush.
    void processStreamEvents(const std::vector<platform::WatchEvent>& events);

  private:
    struct State;

    std::shared_ptr<platform::Scheduler> scheduler_;
    std::shared_ptr<State> state_;
};

}  // namespace tessaline::desktop
