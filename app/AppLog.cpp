#include "app/AppLog.h"

#include "core/workspace/WorkspacePaths.h"

namespace tessaline::app {

std::filesystem::path appLogPath(const std::filesystem::path& workspaceRoot) {
    return core::WorkspacePaths(workspaceRoot).log();
}

platform::Logger makeAppLogger(const std::filesystem::path& workspaceRoot,
                               std::shared_ptr<platform::Clock> clock,
                               std::shared_ptr<platform::LogSink> printed) {
    platform::Logger logger(std::move(clock));
    // The log names the member's spaces and items: other local users must not
    // read it, whatever the umask.
    logger
        .to(platform::makeFileLogSink(appLogPath(workspaceRoot),
                                      platform::LogFileAccess::ownerOnly),
            {.timeStamp = true})
        .to(std::move(printed), {.prefix = "[TVX] "});
    return logger;
}

platform::Logger makePrintLogger(std::shared_ptr<platform::LogSink> printed) {
    platform::Logger logger;
    logger.to(std::move(printed));
    return logger;
}

}  // namespace tessaline::app
