#include "desktop/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <string_view>
#include <vector>

#include "desktop/LocalAuthServerError.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A request head longer than this is refused.
constexpr std::size_t kMaxHeadBytes = 8192;
// How long a reply may take to be written, and how long after it the
// client's leftovers are read away before the connection is closed.
constexpr auto kWriteTime = 5s;
constexpr auto kDrainTime = 1s;
// How long stop() lets the replies still being sent finish.
constexpr auto kStopTime = 5s;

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

std::string serialize(const LoopbackListener::Reply& reply) {
    std::string text =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
    if (!reply.contentType.empty())
        text += "Content-Type: " + reply.contentType + "\r\n";
    text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n";
    text += reply.body;
    return text;
}

// Where the request head ends (after its empty line, whether lines end in
// CR LF or LF alone), or nothing while it is incomplete.
std::optional<std::size_t> headLength(std::string_view input) {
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
std::optional<LoopbackListener::Request> parseRequestLine(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return std::nullopt;
    LoopbackListener::Request request{std::string(line.substr(0, first)),
                                      std::string(line.substr(first + 1, second - first - 1)),
                                      std::string(line.substr(second + 1))};
    if (request.method.empty() || !request.target.starts_with('/') ||
        !request.version.starts_with("HTTP/1."))
        return std::nullopt;
    return request;
}

struct Connection {
    enum class Phase { head, held, writing, draining };

    int fd;
    SteadyClock::time_point deadline;
    Phase phase = Phase::head;
    std::string input;
    std::string output;
    std::size_t sent = 0;
};

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

struct LoopbackListener::State {
    int listening = -1;
    int wake = -1;

    std::mutex mutex;
    std::optional<Reply> heldAnswer;
    std::optional<Reply> stopAnswer;
};

LoopbackListener::LoopbackListener(Options options, Handler handler)
    : options_(options), handler_(std::move(handler)), state_(std::make_unique<State>()) {}

LoopbackListener::~LoopbackListener() {
    stop({.status = 404});
}

std::uint16_t LoopbackListener::start() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw LocalAuthServerError(LocalAuthServerError::Kind::socketCreationFailed);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw LocalAuthServerError(LocalAuthServerError::Kind::bindFailed);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        throw LocalAuthServerError(LocalAuthServerError::Kind::listenFailed);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        ::close(fd);
        throw LocalAuthServerError(LocalAuthServerError::Kind::socketCreationFailed);
    }
    state_->listening = fd;
    state_->wake = wake;
    thread_ = std::thread([this] { serve(); });
    return ntohs(address.sin_port);
}

// Called with the state's mutex held, so the descriptor is not closed meanwhile.
void LoopbackListener::wakeUp() {
    if (state_->wake < 0)
        return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
}

void LoopbackListener::answerHeld(Reply reply) {
    std::lock_guard lock(state_->mutex);
    if (state_->heldAnswer)
        return;
    state_->heldAnswer = std::move(reply);
    wakeUp();
}

void LoopbackListener::stop(Reply unanswered) {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopAnswer = std::move(unanswered);
        wakeUp();
    }
    thread_.join();
    std::lock_guard lock(state_->mutex);
    ::close(state_->wake);
    state_->wake = -1;
}

void LoopbackListener::serve() {
    // In the order accepted: the oldest first.
    std::list<Connection> connections;
    Connection* held = nullptr;
    bool answered = false;
    std::optional<SteadyClock::time_point> stopDeadline;

    auto close = [&](Connection& connection) {
        if (connection.fd < 0)
            return;
        ::close(connection.fd);
        connection.fd = -1;
        if (held == &connection)
            held = nullptr;
    };
    auto flush = [&](Connection& connection) {
        while (connection.sent < connection.output.size()) {
            ssize_t n = ::send(connection.fd, connection.output.data() + connection.sent,
                               connection.output.size() - connection.sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && wouldBlock())
                return;
            if (n <= 0) {
                close(connection);
                return;
            }
            connection.sent += static_cast<std::size_t>(n);
        }
        ::shutdown(connection.fd, SHUT_WR);
        connection.phase = Connection::Phase::draining;
        connection.deadline = SteadyClock::now() + kDrainTime;
    };
    auto reply = [&](Connection& connection, const Reply& answer) {
        if (held == &connection)
            held = nullptr;
        connection.output = serialize(answer);
        connection.sent = 0;
        connection.phase = Connection::Phase::writing;
        connection.deadline = SteadyClock::now() + kWriteTime;
        flush(connection);
    };
    // Reads what the connection has until it would block, handing each piece
    // to `take` while it asks for more; a connection that is gone, or done
    // sending, is closed.
    auto receive = [&](Connection& connection, const auto& take) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && wouldBlock())
                return;
            if (n <= 0) {
                close(connection);
                return;
            }
            if (!take(std::string_view(buffer, static_cast<std::size_t>(n))))
                return;
        }
    };
    auto readHead = [&](Connection& connection) {
        receive(connection, [&](std::string_view bytes) {
            connection.input.append(bytes);
            std::optional<std::size_t> length = headLength(connection.input);
            if (!length && connection.input.size() <= kMaxHeadBytes)
                return true;
            std::optional<Request> request;
            if (length && *length <= kMaxHeadBytes)
                request = parseRequestLine(std::string_view(connection.input).substr(0, *length));
            if (!request) {
                reply(connection, {.status = 400});
                return false;
            }
            std::optional<Reply> answer = handler_(*request);
            if (answer) {
                reply(connection, *answer);
            } else if (held || answered) {
                reply(connection, {.status = 404});
            } else {
                held = &connection;
                connection.phase = Connection::Phase::held;
            }
            return false;
        });
    };
    // What a client still sends after its answer is read and dropped.
    auto readAway = [&](Connection& connection) {
        receive(connection, [](std::string_view) { return true; });
    };

    std::vector<pollfd> polled;
    std::vector<Connection*> polledConnections;
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (held && state_->heldAnswer && !answered) {
                answered = true;
                reply(*held, *state_->heldAnswer);
            }
            if (state_->stopAnswer && !stopDeadline) {
                stopDeadline = SteadyClock::now() + kStopTime;
                ::close(state_->listening);
                state_->listening = -1;
                for (Connection& connection : connections) {
                    if (connection.phase == Connection::Phase::head)
                        close(connection);
                }
                if (held) {
                    answered = true;
                    reply(*held, *state_->stopAnswer);
                }
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        SteadyClock::time_point now = SteadyClock::now();
        if (stopDeadline && (connections.empty() || now >= *stopDeadline))
            break;

        polled.assign({{.fd = state_->wake, .events = POLLIN, .revents = 0},
                       {.fd = state_->listening, .events = POLLIN, .revents = 0}});
        polledConnections.clear();
        std::optional<SteadyClock::time_point> next = stopDeadline;
        for (Connection& connection : connections) {
            short events = 0;
            if (connection.phase == Connection::Phase::writing)
                events = POLLOUT;
            else if (connection.phase != Connection::Phase::held)
                events = POLLIN;
            if (connection.phase != Connection::Phase::held)
                next = next ? std::min(*next, connection.deadline) : connection.deadline;
            polled.push_back({.fd = connection.fd, .events = events, .revents = 0});
            polledConnections.push_back(&connection);
        }
        int timeout = -1;
        if (next) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
            timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR)
            break;

        if (polled[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] auto got = ::read(state_->wake, &count, sizeof count);
        }
        if (polled[1].revents & POLLIN) {
            for (int fd; (fd = ::accept4(state_->listening, nullptr, nullptr,
                                         SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                if (static_cast<int>(std::count_if(connections.begin(), connections.end(),
                                                   [](const Connection& c) {
                                                       return c.fd >= 0;
                                                   })) >= options_.maxConnections) {
                    // The oldest connection still sending its head makes room.
                    auto oldest = std::find_if(
                        connections.begin(), connections.end(), [](const Connection& c) {
                            return c.fd >= 0 && c.phase == Connection::Phase::head;
                        });
                    if (oldest == connections.end()) {
                        ::close(fd);
                        continue;
                    }
                    close(*oldest);
                }
                connections.push_back(
                    {.fd = fd, .deadline = SteadyClock::now() + options_.headDeadline});
            }
        }
        for (std::size_t i = 0; i < polledConnections.size(); ++i) {
            Connection& connection = *polledConnections[i];
            short events = polled[i + 2].revents;
            if (connection.fd < 0 || events == 0)
                continue;
            switch (connection.phase) {
                case Connection::Phase::head:
                    readHead(connection);
                    break;
                case Connection::Phase::writing:
                    flush(connection);
                    break;
                case Connection::Phase::draining:
                    readAway(connection);
                    break;
                case Connection::Phase::held:
                    if (events & (POLLERR | POLLHUP))
                        close(connection);
                    break;
            }
        }
        now = SteadyClock::now();
        for (Connection& connection : connections) {
            if (connection.fd >= 0 && connection.phase != Connection::Phase::held &&
                now >= connection.deadline)
                close(connection);
        }
    }
    for (Connection& connection : connections)
        close(connection);
    if (state_->listening >= 0) {
        ::close(state_->listening);
        state_->listening = -1;
    }
}

}  // namespace tessaline::desktop
