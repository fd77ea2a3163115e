#include "app/AppRuntime.h"

namespace tessaline::app {

std::int64_t wholeSeconds(platform::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

std::shared_ptr<AppRuntime> AppRuntime::create(AppServices services) {
    return std::shared_ptr<AppRuntime>(new AppRuntime(std::move(services)));
}

void AppRuntime::beginStop() {
    stopping_ = true;
    lifetime_.request_stop();
    if (services_.stopTimers)
        services_.stopTimers();
}

}  // namespace tessaline::app
