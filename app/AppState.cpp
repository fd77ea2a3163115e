#include "app/AppState.h"

namespace tessaline::app {

std::shared_ptr<AppState> AppState::create(Services services) {
    return std::shared_ptr<AppState>(new AppState(std::move(services)));
}

AppState::AppState(Services services)
    : runtime_(AppRuntime::create(std::move(services))),
      view_(std::make_shared<AppViewModel>()),
      guide_(std::make_shared<GuideController>(runtime_)) {
    view_->workspacePath = runtime_->services().workspacePath;
    // The initial sync registers this machine through the session, made
    // after the sync it drives. The registration names the signed-in user,
    // whose member row the guide describes.
    auto session = std::make_shared<std::weak_ptr<SessionController>>();
    sync_ = std::make_shared<SyncController>(
        runtime_, view_, guide_,
        [session, guide = guide_](const platform::Uuid& orgId, std::stop_token stop) {
            if (auto controller = session->lock())
                guide->useSignedInUser(controller->registerClient(orgId, stop));
        });
    session_ = std::make_shared<SessionController>(runtime_, view_, sync_);
    *session = session_;
}

AppState::~AppState() {
    shutdown();
}

void AppState::shutdown() {
    if (runtime_->stopping())
        return;
    runtime_->beginStop();
    sync_->stop();
    runtime_->stopJobs();
    session_->stop();
}

}  // namespace tessaline::app
