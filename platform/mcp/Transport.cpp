/*
 * Passes messages between threads through a queue under one mutex, with a finished flag that is
 * never reset.
 */
#include "platform/mcp/Transport.h"

namespace tessaline::platform::mcp {

void MessageStream::push(std::string message) {
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        messages_.push_back(std::move(message));
    }
    ready_.notify_one();
}

void MessageStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // Wakes all waiters, since the end concerns each of them, whereas a pushed message serves just
    // one.
    ready_.notify_all();
}

bool MessageStream::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<std::string> MessageStream::next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return finished_ || !messages_.empty(); });
    // Empty here means finished, as the wait ends otherwise only with a message queued.
    if (messages_.empty())
        return std::nullopt;
    std::string message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

}  // namespace tessaline::platform::mcp
