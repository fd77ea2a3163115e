#pragma once

#include <memory>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/sync/ConcreteSyncEngine.h"

namespace tessaline::core {

// Writes an item file again from its stored row as the download writes it,
// through the engine's workspace manager (below the root, through no link,
// atomically), with the path hidden from the watcher by the engine's own
// suppression and release, so a download of the same file right after moves
// the release on instead of racing it. It writes only into an empty place: a
// file already there (the download's, newer than the row) is kept and
// filesystem_error(file_exists) is thrown; platform::FileTooLargeError when
// the row would need a file larger than an item file may be. The bytes
// written become the item's file base.
class MissingFileWriter {
  public:
    explicit MissingFileWriter(std::shared_ptr<ConcreteSyncEngine> engine);

    void operator()(const ContentItem& item, const Space& space) const;

  private:
    std::shared_ptr<ConcreteSyncEngine> engine_;
};

}  // namespace tessaline::core
