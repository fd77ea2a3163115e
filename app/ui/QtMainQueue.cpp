#include "app/ui/QtMainQueue.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <chrono>

namespace tessaline::app::ui {

QtMainQueue::QtMainQueue()
    : receiver_(std::make_unique<QObject>()), open_(std::make_shared<std::atomic<bool>>(true)) {}

QtMainQueue::~QtMainQueue() {
    shutdown();
}

void QtMainQueue::post(Work work) {
    if (!*open_)
        return;
    // The flag is read again when the work comes up: a shutdown in between
    // drops it.
    QMetaObject::invokeMethod(
        receiver_.get(),
        [open = open_, work = std::move(work)] {
            if (*open)
                work();
        },
        Qt::QueuedConnection);
}

void QtMainQueue::postAfter(platform::Duration delay, Work work) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(delay);
    QObject* receiver = receiver_.get();
    // Timers belong to the UI thread, so the timer is started there.
    post([receiver, milliseconds, open = open_, work = std::move(work)]() mutable {
        QTimer::singleShot(milliseconds, receiver, [open, work = std::move(work)] {
            if (*open)
                work();
        });
    });
}

bool QtMainQueue::isMainThread() const {
    return QThread::currentThread() == receiver_->thread();
}

void QtMainQueue::shutdown() {
    // Queued calls and timers still aimed at the receiver find the flag down.
    *open_ = false;
}

}  // namespace tessaline::app::ui
