#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/workspace/ContainerResolver.h"

namespace tessaline::core {

enum class FileEventType { created, modified, deleted, moved };

std::string toString(FileEventType type);
std::optional<FileEventType> fileEventTypeFromString(std::string_view text);

struct FileEvent {
    std::string path;
    FileEventType eventType;

    bool operator==(const FileEvent&) const = default;
};

// A watcher reporting FileEvents. The running watcher belongs to the desktop
// layer, with its own interface; this one stands ready for a watcher that
// speaks the workspace's event vocabulary.
class FileWatcherProtocol {
  public:
    virtual ~FileWatcherProtocol() = default;
    virtual void startWatching() = 0;
    virtual void stopWatching() = 0;
};

struct ContainerMoveEvent {
    std::string filename;
    std::string typeKey;
    std::string oldContainer;
    std::string newContainer;
    std::string newPath;  // exactly as passed in

    bool operator==(const ContainerMoveEvent&) const = default;
};

// Recognises a file dragged between the status folders of one type
// (".../tasks/open/T-1.md" to ".../tasks/done/T-1.md") from the deleted and the
// created path alone. Touches no file.
struct ContainerMoveDetector {
    ContainerResolver containerResolver;

    static std::optional<ContainerMoveEvent> detectMove(std::string_view oldPath,
                                                        std::string_view newPath);
};

}  // namespace tessaline::core
