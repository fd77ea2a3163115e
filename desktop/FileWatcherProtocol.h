#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "desktop/FileChangeEvent.h"

namespace tessaline::desktop {

class FileWatcherProtocol {
  public:
    using Handler = std::function<void(std::vector<FileChangeEvent>)>;

    virtual ~FileWatcherProtocol() = default;

    // Watches the folder tree and hands each quiet-separated burst of kept
    // events to `handler`, never an empty list. Throws FSEventsError.
    virtual void start(const std::filesystem::path& folder, Handler handler) = 0;
    // Ends the watch; the handler is not called once this returns.
    virtual void stop() = 0;
};

}  // namespace tessaline::desktop
