/*
 * Builds the standard environment around one system clock, handed both to the log and to the
 * environment itself, so the two share a time source.
 */
#include "core/sync/SyncSupport.h"
#include "core/workspace/WorkspacePaths.h"

namespace tessaline::core {

SyncEngineEnvironment SyncEngineEnvironment::standard() {
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    return SyncEngineEnvironment{
        .log = makeSyncLog(clock, WorkspacePaths::homeFolder()),
        .clock = clock,
        .scheduler = platform::makeThreadScheduler(),
        .announceConflicts = announceConflictsOnSessionBus,
    };
}

}  // namespace tessaline::core
