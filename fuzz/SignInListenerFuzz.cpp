#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/LocalAuthServer.h"
#include "fuzz/FuzzEntries.h"
#include "platform/log/Log.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::fuzz {
namespace {

// libFuzzer's timer signal can interrupt connect(2); the connection then
// completes on its own, and its outcome is read once the socket is writable.
int finishInterruptedConnect(int fd) {
    pollfd ready{.fd = fd, .events = POLLOUT, .revents = 0};
    int polled;
    do {
        polled = ::poll(&ready, 1, 2000);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0)
        return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    errno = error;
    return error == 0 ? 0 : -1;
}

}  // namespace

int signInListenerEntry(const std::uint8_t* data, std::size_t size) {
    desktop::LocalAuthServer server{platform::Logger()};
    std::uint16_t port = server.start();
    // The sign-in's part: a callback with a code waits for its answer.
    auto clock = std::make_shared<platform::ManualClock>(platform::Instant{});
    platform::ManualScheduler scheduler(clock);
    std::thread answering([&] {
        try {
            if (server.waitForCallback(scheduler, std::chrono::minutes(5)))
                server.answerCallback(std::nullopt);
        } catch (const desktop::LocalAuthServerError&) {
            // A callback without a code: answered by the listener itself.
        }
    });

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    expect(fd >= 0, "no socket");
    // Closing with a reset leaves no connection waiting out TIME_WAIT on
    // either side, so hundreds of runs a second never run out of ports.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    // A machine out of ephemeral ports (other processes' connections waiting
    // out TIME_WAIT) is no fault of the listener: try again a few times.
    int connected = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
        if (connected != 0 && errno == EINTR)
            connected = finishInterruptedConnect(fd);
        if (connected == 0 || errno != EADDRNOTAVAIL)
            break;
        ::usleep(10'000);
    }
    if (connected != 0) {
        std::string error = "the listener refused the connection: ";
        error += std::strerror(errno);
        fail(error.c_str());
    }
    // The listener may close as soon as it has read what it wants; later
    // bytes then meet a reset, which is the listener's right.
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    // End of input: the listener must answer or close without waiting for
    // its read time-out.
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    expect(reply.empty() || reply.starts_with("HTTP/1.1 "), "the listener sent a non-HTTP reply");

    server.endWait(nullptr);
    answering.join();
    server.stop();
    return 0;
}

}  // namespace tessaline::fuzz
