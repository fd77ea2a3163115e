#include "desktop/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "desktop/LocalAuthServerError.h"
#include "desktop/LoopbackConnection.h"
#include "platform/io/WakeablePoll.h"

namespace tessaline::desktop {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Phase = LoopbackConnection::Phase;

// How long stop() lets the replies still being sent finish.
constexpr auto kStopTime = 5s;

}  // namespace

struct LoopbackListener::State {
    Options options;
    Handler handler;
    int listening = -1;

    // What other threads hand the serving thread; the wait is made by start().
    std::mutex mutex;
    std::optional<platform::WakeablePoll> poll;
    std::optional<Reply> heldAnswer;
    std::optional<Reply> stopAnswer;

    // The serving thread's own. In the order accepted: the oldest first.
    std::list<LoopbackConnection> connections;
    LoopbackConnection* held = nullptr;
    bool answered = false;
    std::optional<SteadyClock::time_point> stopDeadline;

    void serve();
    // The connection held for its answer, if it is still there.
    LoopbackConnection* heldConnection();
    // Answers the held connection, and begins to stop, as other threads asked.
    void takeRequests();
    void acceptAll();
    // Closes a connection to make room for a new one; false when none may.
    bool makeRoom();
    // Goes on with what poll(2) reported on the connection.
    void handle(LoopbackConnection& connection, short revents);
    void respond(LoopbackConnection& connection, const Request& request);
};

LoopbackListener::LoopbackListener(Options options, Handler handler)
    : state_(std::make_unique<State>()) {
    state_->options = options;
    state_->handler = std::move(handler);
}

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
    try {
        std::lock_guard lock(state_->mutex);
        state_->poll.emplace();
    } catch (const std::system_error&) {
        ::close(fd);
        throw LocalAuthServerError(LocalAuthServerError::Kind::socketCreationFailed);
    }
    state_->listening = fd;
    thread_ = std::thread([state = state_.get()] { state->serve(); });
    return ntohs(address.sin_port);
}

void LoopbackListener::answerHeld(Reply reply) {
    std::lock_guard lock(state_->mutex);
    if (state_->heldAnswer)
        return;
    state_->heldAnswer = std::move(reply);
    if (state_->poll)
        state_->poll->wake();
}

void LoopbackListener::stop(Reply unanswered) {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopAnswer = std::move(unanswered);
        state_->poll->wake();
    }
    thread_.join();
    std::lock_guard lock(state_->mutex);
    state_->poll.reset();
}

LoopbackConnection* LoopbackListener::State::heldConnection() {
    if (held && held->phase() != Phase::held)
        held = nullptr;
    return held;
}

void LoopbackListener::State::takeRequests() {
    std::lock_guard lock(mutex);
    if (heldConnection() && heldAnswer && !answered) {
        answered = true;
        held->answer(*heldAnswer);
    }
    if (stopAnswer && !stopDeadline) {
        stopDeadline = SteadyClock::now() + kStopTime;
        ::close(listening);
        listening = -1;
        for (LoopbackConnection& connection : connections) {
            if (connection.phase() == Phase::head)
                connection.close();
        }
        if (heldConnection()) {
            answered = true;
            held->answer(*stopAnswer);
        }
    }
}

void LoopbackListener::State::acceptAll() {
    for (int fd;
         (fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        auto live = std::count_if(connections.begin(), connections.end(),
                                  [](const auto& c) { return c.phase() != Phase::closed; });
        if (live >= options.maxConnections && !makeRoom()) {
            ::close(fd);
            continue;
        }
        connections.emplace_back(fd, SteadyClock::now() + options.headDeadline);
    }
}

// The oldest that may make room goes, but one still receiving its head is
// read first: a request that has already arrived there (the browser's
// callback amid a flood of connections) is served, not dropped unread. Only
// what is there now counts, so clients that keep sending part of a head
// cannot keep their connections.
bool LoopbackListener::State::makeRoom() {
    for (LoopbackConnection& connection : connections) {
        if (!connection.mayMakeRoom())
            continue;
        if (connection.phase() == Phase::head) {
            handle(connection, POLLIN);
            if (connection.phase() == Phase::closed)
                return true;
            // It had its request waiting; its answer has just begun.
            if (connection.phase() != Phase::head)
                continue;
        }
        connection.close();
        return true;
    }
    return false;
}

void LoopbackListener::State::handle(LoopbackConnection& connection, short revents) {
    if (std::optional<Request> request = connection.onReady(revents))
        respond(connection, *request);
}

void LoopbackListener::State::respond(LoopbackConnection& connection, const Request& request) {
    std::optional<Reply> answer = handler(request);
    if (answer) {
        connection.answer(*answer);
    } else if (heldConnection() || answered) {
        connection.answer({.status = 404});
    } else {
        held = &connection;
        connection.hold();
    }
}

void LoopbackListener::State::serve() {
    std::vector<pollfd> polled;
    std::vector<LoopbackConnection*> polledConnections;
    for (;;) {
        takeRequests();
        heldConnection();  // forgets a held connection that is gone before it is removed
        connections.remove_if([](const auto& c) { return c.phase() == Phase::closed; });
        if (stopDeadline && (connections.empty() || SteadyClock::now() >= *stopDeadline))
            break;

        polled.assign({{.fd = listening, .events = POLLIN, .revents = 0}});
        polledConnections.clear();
        std::optional<SteadyClock::time_point> next = stopDeadline;
        for (LoopbackConnection& connection : connections) {
            polled.push_back({.fd = connection.fd(), .events = connection.events(), .revents = 0});
            polledConnections.push_back(&connection);
            if (std::optional<SteadyClock::time_point> end = connection.deadline())
                next = next ? std::min(*next, *end) : *end;
        }
        if (poll->wait(polled, next) == platform::WakeablePoll::Outcome::failed)
            break;

        // What has arrived is read before any connection is closed to make
        // room for new ones.
        for (std::size_t i = 0; i < polledConnections.size(); ++i)
            handle(*polledConnections[i], polled[i + 1].revents);
        if (polled[0].revents & POLLIN)
            acceptAll();
        SteadyClock::time_point now = SteadyClock::now();
        for (LoopbackConnection& connection : connections)
            connection.closeIfLate(now);
    }
    connections.clear();
    if (listening >= 0) {
        ::close(listening);
        listening = -1;
    }
}

}  // namespace tessaline::desktop
