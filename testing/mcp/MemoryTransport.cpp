/*
 * Joins a test and a server in one process: deliver feeds incoming_, which receive reads, while
 * send appends to sent_ for the test to inspect. The mutex guards sent_ and connects_, not
 * incoming_.
 */
#include "testing/mcp/MemoryTransport.h"

namespace tessaline::platform::mcp {

// Its logger writes nowhere: the server under test has nothing to say to a test.
MemoryTransport::MemoryTransport() = default;

void MemoryTransport::connect() {
    std::lock_guard lock(mutex_);
    ++connects_;
}

void MemoryTransport::disconnect() {
    incoming_.finish();
}

void MemoryTransport::send(const std::string& message) {
    {
        std::lock_guard lock(mutex_);
        sent_.push_back(message);
    }
    sentChanged_.notify_all();
}

std::optional<std::string> MemoryTransport::receive() {
    return incoming_.next();
}

void MemoryTransport::deliver(std::string message) {
    incoming_.push(std::move(message));
}

void MemoryTransport::endInput() {
    incoming_.finish();
}

bool MemoryTransport::waitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The count is a total since construction, so earlier messages satisfy it: with two already
    // sent, asking for three waits for one more.
    return sentChanged_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

std::vector<std::string> MemoryTransport::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

int MemoryTransport::connectCount() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

}  // namespace tessaline::platform::mcp
