#pragma once

#include <filesystem>

#include "platform/time/Instant.h"

namespace tessaline::desktop {

// One change of one workspace file, as the watcher hands it on.
struct FileChangeEvent {
    enum class EventType { created, modified, deleted, renamed };

    // The watched folder's path as given to start, "/", and the path below it.
    std::filesystem::path path;
    EventType type = EventType::modified;
    // When the watcher classified the event, not when the file changed.
    platform::Instant timestamp;

    friend bool operator==(const FileChangeEvent&, const FileChangeEvent&) = default;
};

}  // namespace tessaline::desktop
