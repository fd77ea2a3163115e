#pragma once

#include <functional>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/DiscoveryAction.h"
#include "platform/log/Log.h"

namespace tessaline::core {

// Carries out local discovery's actions in order. One refused step is logged
// and the others go on, except a mark of the check at start, which throws
// the store's error: a store that takes no writes takes none of the others.
class DiscoveryApplier {
  public:
    // Writes a missing item file again from its row (MissingFileWriter);
    // throws file errors. Absent: a missing file is left missing.
    using ItemFileWriter = std::function<void(const ContentItem&, const Space&)>;

    DiscoveryApplier(LocalStoreProtocol& store, platform::Logger log, ItemFileWriter writeItemFile);

    void apply(const std::vector<DiscoveryAction>& actions) const;

  private:
    LocalStoreProtocol& store_;
    platform::Logger log_;
    ItemFileWriter writeItemFile_;
};

}  // namespace tessaline::core
