/*
 * Carries messages as lines of text over a pair of file descriptors. A reader thread cuts the
 * input into lines and pushes them onto the current MessageStream, from which receive takes them;
 * send writes each message with a line feed to the output. disconnect finishes the stream but
 * leaves the reader running, so a later connect can put a fresh stream in its place. The
 * destructor stops the reader through a wake pipe.
 */
#include "platform/mcp/StdioTransport.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "platform/text/TextFunctions.h"
#include "platform/text/Unicode.h"

namespace tessaline::platform::mcp {
namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // An output the client left non-blocking: wait until the
                // client reads rather than drop part of a message.
                pollfd descriptor{fd, POLLOUT, 0};
                ::poll(&descriptor, 1, -1);
                continue;
            }
            return;  // the client is gone; there is nobody left to tell
        }
        // write may accept only part of the bytes, so the loop goes on with the rest until nothing
        // is left.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

StdioTransport::StdioTransport(Logger logger, int input, int output)
    : logger_(std::move(logger)), input_(input), output_(output) {}

StdioTransport::~StdioTransport() {
    if (reader_.joinable()) {
        // The reader sleeps in poll without a timeout, so a byte in the pipe is needed to wake it;
        // joining without it could block for good.
        char wake = 0;
        while (::write(wakeWrite_.get(), &wake, 1) < 0 && errno == EINTR) {
        }
        reader_.join();
    }
}

void StdioTransport::connect() {
    // With the signal ignored, writing to a closed pipe fails with an error that writeAll handles
    // instead of killing the process. The setting applies to the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard lock(streamMutex_);
        if (stream_)
            stream_->finish();
        stream_ = std::make_shared<MessageStream>();
    }
    // One reader serves every connection, since deliver pushes to whichever stream is current.
    if (reader_.joinable())
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
    reader_ = std::thread([this] { readLoop(); });
}

void StdioTransport::disconnect() {
    std::lock_guard lock(streamMutex_);
    if (stream_)
        stream_->finish();
}

void StdioTransport::send(const std::string& message) {
    if (!isValidUtf8(message))
        return;
    std::string line = message + '\n';
    // The lock covers the whole line, so messages sent from different threads cannot interleave,
    // even when writeAll needs several writes.
    std::lock_guard lock(writeMutex_);
    writeAll(output_, line);
}

std::optional<std::string> StdioTransport::receive() {
    // The wait happens on a copy, outside the lock: deliver needs streamMutex_ to push, so waiting
    // while holding it would block the very line being waited for.
    std::shared_ptr<MessageStream> stream;
    {
        std::lock_guard lock(streamMutex_);
        stream = stream_;
    }
    if (!stream)
        return std::nullopt;
    return stream->next();
}

void StdioTransport::deliver(std::string line) {
    std::lock_guard lock(streamMutex_);
    if (stream_)
        stream_->push(isValidUtf8(line) ? std::move(line) : replaceInvalidUtf8(line));
}

void StdioTransport::finishStream() {
    std::lock_guard lock(streamMutex_);
    if (stream_)
        stream_->finish();
}

void StdioTransport::readLoop() {
    std::string pending;
    char buffer[65536];
    while (true) {
        pollfd fds[2] = {{input_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            return;  // the transport is going away
        if (fds[0].revents == 0)
            continue;
        ssize_t got = ::read(input_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (got == 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        while (true) {
            std::size_t end = chunk.find('\n');
            if (end == std::string_view::npos) {
                pending.append(chunk);
                break;
            }
            // After reading "ab\r\ncd", "ab" is delivered and "cd" stays pending for the next
            // read. The carriage return is checked on pending, not on the chunk, because it may
            // have arrived in an earlier read than its line feed.
            pending.append(chunk.substr(0, end));
            // A carriage return before the line feed belongs to the terminator.
            if (!pending.empty() && pending.back() == '\r')
                pending.pop_back();
            deliver(std::move(pending));
            pending.clear();
            chunk.remove_prefix(end + 1);
        }
    }
    // The last line may lack its line feed; it is still a message.
    if (!pending.empty())
        deliver(std::move(pending));
    // Finishing must come after the last delivery, because the stream drops what is pushed once it
    // is finished.
    finishStream();
}

}  // namespace tessaline::platform::mcp
