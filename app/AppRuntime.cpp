/*
 * Builds the runtime only when a scheduler and workers are given, and starts shutdown by setting
 * the flag before waking the waits.
 */
#include "app/AppRuntime.h"

#include <stdexcept>

namespace tessaline::app {

// Truncates toward zero, so 1999 ms gives 1.
std::int64_t wholeSeconds(platform::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::shared_ptr<AppRuntime> AppRuntime::create(AppServices services) {
    if (!services.scheduler || !services.workers)
        throw std::invalid_argument("the application needs the program's scheduler and workers");
    return std::shared_ptr<AppRuntime>(new AppRuntime(std::move(services)));
}

void AppRuntime::beginStop() {
    stopping_ = true;
    lifetime_.request_stop();
    if (services_.stopTimers)
        services_.stopTimers();
}

}  // namespace tessaline::app
