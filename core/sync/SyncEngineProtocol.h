#pragma once

#include "core/sync/SyncResult.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// The sync engine as the orchestrator sees it. Every operation blocks on the
// caller's thread; callers keep them off the UI thread.
class SyncEngineProtocol {
  public:
    virtual ~SyncEngineProtocol() = default;

    // The organisation's whole state: store rows and item files rebuilt.
    virtual SyncResult performFullSync(const platform::Uuid& orgId) = 0;
    // The change log since the stored cursor, applied.
    virtual SyncResult performIncrementalSync(const platform::Uuid& orgId) = 0;
    // The workspace's dirty files sent to the cloud.
    virtual SyncResult uploadChanges(const platform::Uuid& orgId) = 0;
    // The download half of a cycle: full or incremental as the cursor decides.
    virtual SyncResult sync(const platform::Uuid& orgId) = 0;
};

}  // namespace tessaline::core
