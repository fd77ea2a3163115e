#pragma once

// The Qt event loop as the application's main queue. Work posted from any
// thread runs on the UI thread; a delayed post is timed there, so the delay
// runs on the loop that executes it. After shutdown() nothing posted runs,
// including work already queued.

#include <QObject>
#include <atomic>
#include <memory>

#include "platform/time/MainQueue.h"

namespace tessaline::app::ui {

class QtMainQueue final : public platform::MainQueue {
  public:
    // Must be made on the UI thread, after the QApplication.
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Work work) override;
    void postAfter(platform::Duration delay, Work work) override;
    bool isMainThread() const override;

    // UI thread. Drops whatever is still queued or waiting.
    void shutdown();

  private:
    std::unique_ptr<QObject> receiver_;
    std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace tessaline::app::ui
