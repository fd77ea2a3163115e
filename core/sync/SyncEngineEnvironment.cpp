#include <cstdlib>

#include "core/sync/SyncSupport.h"

namespace tessaline::core {

namespace {

std::filesystem::path homeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::filesystem::path(home) : std::filesystem::path();
}

}  // namespace

SyncEngineEnvironment SyncEngineEnvironment::standard() {
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    return SyncEngineEnvironment{
        .log = makeSyncLog(clock, homeFolder()),
        .clock = clock,
        .scheduler = platform::makeThreadScheduler(),
        .announceConflicts = announceConflictsOnSessionBus,
    };
}

}  // namespace tessaline::core
