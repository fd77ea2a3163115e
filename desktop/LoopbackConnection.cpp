/*
 * Moves one non-blocking client socket from receiving a request head, through an optional hold, to
 * writing one reply and draining what the client still sends. The poll loop asks events() and
 * deadline() what to wait for, then calls onReady() and closeIfLate(). A usable request goes back
 * to the caller, who replies with answer() or parks the connection with hold(). Reads and writes
 * go on until the socket would block, and progress stays in the members for the next call. An
 * unrecoverable socket error or the client's end of stream, once read, closes the connection.
 */
#include "desktop/LoopbackConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using Request = LoopbackListener::Request;
using Reply = LoopbackListener::Reply;

// A request head longer than this is refused.
constexpr std::size_t kMaxHeadBytes = 8192;
// How long a reply may take to be written, and how long after it the
// client's leftovers are read away before the connection is closed.
constexpr auto kWriteTime = 5s;
constexpr auto kDrainTime = 1s;

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        default:
            return "Error";
    }
}

std::string serialize(const Reply& reply) {
    std::string text =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.empty())
        text += "Content-Type: " + reply.contentType + "\r\n";
    // Counted in bytes, and sent as 0 for an empty body.
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += reply.body;
    return text;
}

// Where the request head ends (after its empty line, whether lines end in
// CR LF or LF alone), or nothing while it is incomplete.
std::optional<std::size_t> headLength(std::string_view input) {
    // Looks at what follows each LF. In "GET / HTTP/1.1\r\n\r\n" the first LF is at 15 and CR LF
    // follows, so the length is 15 + 3 = 18.
    for (std::size_t at = input.find('\n'); at != std::string_view::npos;
         at = input.find('\n', at + 1)) {
        std::string_view rest = input.substr(at + 1);
        if (rest.starts_with("\n"))
            return at + 2;
        if (rest.starts_with("\r\n"))
            return at + 3;
    }
    return std::nullopt;
}

// "METHOD TARGET HTTP/1.x"; nothing when the line is anything else.
std::optional<Request> parseRequestLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    std::size_t first = line.find(' ');
    // A missing first space carries npos over to `second`, so the one check below covers both.
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are allowed. "GET /cb HTTP/1.1" has them at 3 and 7, which makes the
    // target the 3 characters from 4.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    Request request{std::string(line.substr(0, first)),
                    std::string(line.substr(first + 1, second - first - 1)),
                    std::string(line.substr(second + 1))};
    if (request.method.empty() || !request.target.starts_with('/') ||
        !request.version.starts_with("HTTP/1."))
        return std::nullopt;
    return request;
}

// The answer to a head that is no request this listener can use.
Reply badRequest() {
    return {.status = 400, .contentType = "text/plain; charset=utf-8", .body = "Bad request"};
}

// Reads errno, so call it straight after the failed socket call.
bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

LoopbackConnection::LoopbackConnection(int fd, SteadyClock::time_point headDeadline)
    : fd_(fd), deadline_(headDeadline) {}

LoopbackConnection::~LoopbackConnection() {
    close();
}

short LoopbackConnection::events() const {
    switch (phase_) {
        case Phase::head:
        case Phase::draining:
            return POLLIN;
        case Phase::writing:
            return POLLOUT;
        case Phase::held:
        case Phase::closed:
            break;
    }
    return 0;
}

std::optional<LoopbackConnection::SteadyClock::time_point> LoopbackConnection::deadline() const {
    if (phase_ == Phase::held || phase_ == Phase::closed)
        return std::nullopt;
    return deadline_;
}

void LoopbackConnection::hold() {
    phase_ = Phase::held;
}

// The first flush happens here, so on return the phase may be writing, draining or already closed.
void LoopbackConnection::answer(const Reply& reply) {
    if (phase_ == Phase::closed)
        return;
    output_ = serialize(reply);
    sent_ = 0;
    phase_ = Phase::writing;
    deadline_ = SteadyClock::now() + kWriteTime;
    flush();
}

std::optional<Request> LoopbackConnection::onReady(short revents) {
    if (revents == 0)
        return std::nullopt;
    switch (phase_) {
        case Phase::head:
            return receiveHead();
        case Phase::writing:
            flush();
            break;
        case Phase::draining:
            readAway();
            break;
        case Phase::held:
            // poll(2) reports these two even though events() asks for nothing while held.
            if (revents & (POLLERR | POLLHUP))
                close();
            break;
        case Phase::closed:
            break;
    }
    return std::nullopt;
}

void LoopbackConnection::closeIfLate(SteadyClock::time_point now) {
    if (std::optional<SteadyClock::time_point> end = deadline(); end && now >= *end)
        close();
}

void LoopbackConnection::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close(), such as the destructor's, harmless: the descriptor number may by
    // then belong to another file.
    fd_ = -1;
    phase_ = Phase::closed;
}

std::optional<Request> LoopbackConnection::receiveHead() {
    char buffer[4096];
    while (std::size_t count = receiveSome(buffer)) {
        input_.append(buffer, count);
        std::optional<std::size_t> length = headLength(input_);
        // An incomplete head of exactly 8192 bytes may still grow; at 8193 it is refused.
        if (!length && input_.size() <= kMaxHeadBytes)
            continue;
        // Whatever follows the head is read away once it is answered.
        std::optional<Request> request;
        // One read can carry the input past the limit with the head complete, so the head's own
        // length is checked too.
        if (length && *length <= kMaxHeadBytes)
            request = parseRequestLine(std::string_view(input_).substr(0, *length));
        if (!request)
            answer(badRequest());
        return request;
    }
    return std::nullopt;
}

void LoopbackConnection::flush() {
    while (sent_ < output_.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE, which
        // would by default end the process.
        ssize_t n = ::send(fd_, output_.data() + sent_, output_.size() - sent_, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock())
            return;
        if (n <= 0) {
            close();
            return;
        }
        sent_ += static_cast<std::size_t>(n);
    }
    ::shutdown(fd_, SHUT_WR);
    phase_ = Phase::draining;
    // Draining gets its own time, however long the writing took.
    deadline_ = SteadyClock::now() + kDrainTime;
}

void LoopbackConnection::readAway() {
    char buffer[4096];
    while (receiveSome(buffer) > 0) {
    }
}

// The buffer must not be empty: a zero-length recv returns 0, which is taken here for the client's
// end of stream.
std::size_t LoopbackConnection::receiveSome(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock())
            return 0;
        if (n <= 0) {
            close();
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
}

}  // namespace tessaline::desktop
