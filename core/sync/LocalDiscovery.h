#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/store/LocalStoreProtocol.h"
#include "core/sync/DiscoveryApplier.h"
#include "core/sync/LocalFileEvent.h"
#include "core/sync/OfflineEditPlanner.h"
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

    // The check at start for one space folder just moved, which the watcher
    // did not watch meanwhile: a save it had not reported yet when the
    // folder moved is found by its bytes against the store's rows, as the
    // start would find it, wherever the watcher's report went. Judges only
    // the files of the stored spaces the store records in that folder, and
    // adds each file it judged to `judged`, marked or not: the items'
    // places, the files with front matter beside them, and the files
    // already marked (one back where the watcher saw it deleted is marked
    // again, as the watcher would have). The other files are the caller's.
    // Returns the marks; marks nothing, writes no missing file, and throws
    // what the store throws.
    std::vector<MarkDirty> editsInMovedFolder(const platform::Uuid& orgId,
                                              const std::filesystem::path& root,
                                              const std::filesystem::path& folder,
                                              std::unordered_set<std::string>& judged) const;

    // One batch of the watcher's events. `organisation` is asked only when a
    // deletion needs the stored rows (none: no item is found for it); what
    // it throws passes through, before anything is written.
    void handleFileEvents(std::vector<LocalFileEvent> events, const std::filesystem::path& root,
                          const std::function<std::optional<platform::Uuid>()>& organisation) const;

  private:
    // What the check at start sees of the planner's places and of the files
    // below `top` (the root, or one space folder of it); `marked`: the dirty
    // marks as read then.
    OfflineObservation observe(const OfflineEditPlanner& planner, const platform::Uuid& orgId,
                               const std::filesystem::path& top,
                               std::vector<DirtyFile>& marked) const;

    LocalStoreProtocol& store_;
    platform::Logger log_;
    DiscoveryApplier applier_;
};

}  // namespace tessaline::core
