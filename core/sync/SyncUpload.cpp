#include "core/sync/ConcreteSyncEngine.h"

namespace tessaline::core {

// Placeholder until the upload of local changes is built in this file.
SyncResult ConcreteSyncEngine::uploadChanges(const platform::Uuid&) {
    return SyncResult::success(0, 0);
}

}  // namespace tessaline::core
