#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/store/LocalStoreProtocol.h"
#include "core/sync/DiscoveryApplier.h"
#include "core/sync/LocalFileEvent.h"
#include "platform/log/Log.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// Finds the member's changes in the workspace folder and records them for
// the upload: reads the store and the folder, lets OfflineEditPlanner or
// FileEventPlanner decide, and has DiscoveryApplier carry the decision out.
class LocalDiscovery {
  public:
    LocalDiscovery(LocalStoreProtocol& store, platform::Logger log,
                   DiscoveryApplier::ItemFileWriter writeItemFile = {});

    // The check at start, before the first cycle (OfflineEditPlanner). Never
    // throws: a failure of the store ends it with a log line.
    void markOfflineEdits(const platform::Uuid& orgId, const std::filesystem::path& root) const;

    // One batch of the watcher's events. `organisation` is asked only when a
    // deletion needs the stored rows (none: no item is found for it); what
    // it throws passes through, before anything is written.
    void handleFileEvents(std::vector<LocalFileEvent> events, const std::filesystem::path& root,
                          const std::function<std::optional<platform::Uuid>()>& organisation) const;

  private:
    LocalStoreProtocol& store_;
    platform::Logger log_;
    DiscoveryApplier applier_;
};

}  // namespace tessaline::core
