#pragma once

// What local discovery decided, one step each; DiscoveryApplier carries the
// steps out in order.

#include <string>
#include <variant>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"

namespace tessaline::core {

// The file at `path` changed here and is to be uploaded.
struct MarkDirty {
    // What a store that refuses the mark means: a watcher event is logged and
    // left at that; the check at start ends, as the store takes no writes.
    enum class Origin { fileEvent, containerMove, startCheck };

    std::string path;
    std::string changeType;
    Origin origin = Origin::fileEvent;
};

// A deleted file's item, so that the upload archives it. It follows the
// deletion's MarkDirty and is dropped when that mark was refused.
struct RecordDeletion {
    std::string path;
    DeletedContent item;
};

// A deleted file whose item is not known (yet); follows its MarkDirty as
// RecordDeletion does.
struct DeletionUnknown {
    std::string path;
};

// An item file gone without a recorded deletion, written again from its row.
struct WriteMissingFile {
    ContentItem row;
    Space space;
    std::string path;
};

struct LogLine {
    std::string text;
};

using DiscoveryAction =
    std::variant<MarkDirty, RecordDeletion, DeletionUnknown, WriteMissingFile, LogLine>;

}  // namespace tessaline::core
