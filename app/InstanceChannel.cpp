#include "app/InstanceChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "core/workspace/WorkspacePaths.h"
#include "platform/io/WakeablePoll.h"

namespace tessaline::app {

namespace fs = std::filesystem;
using platform::FileDescriptor;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool lockIsHeld(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0)
        return false;  // released with the descriptor
    return errno == EWOULDBLOCK;
}

sockaddr_un socketAddress(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) {
        throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                                "socket path too long: " + text);
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Where the server binds before it renames the socket into place.
fs::path bindingName(const fs::path& socket) {
    return socket.string() + ".binding";
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::optional<InstanceRequest> parseInstanceLine(std::string_view line, bool testControl) {
    using Kind = InstanceRequest::Kind;
    if (line.starts_with("url "))
        return InstanceRequest{Kind::url, std::string(line.substr(4))};
    if (line == "show")
        return InstanceRequest{Kind::show, {}};
    if (!testControl)
        return std::nullopt;
    if (line.starts_with("press "))
        return InstanceRequest{Kind::press, std::string(line.substr(6))};
    if (line.starts_with("grab "))
        return InstanceRequest{Kind::grab, std::string(line.substr(5))};
    if (line == "state")
        return InstanceRequest{Kind::state, {}};
    if (line == "menu")
        return InstanceRequest{Kind::menu, {}};
    return std::nullopt;
}

InstancePaths instancePaths(const fs::path& workspaceRoot) {
    auto files = core::WorkspacePaths(workspaceRoot).instanceFiles();
    InstancePaths paths{std::move(files.lock), std::move(files.socket)};
    // The server binds under the longer name first; a runtime folder too deep
    // for a socket's address is known here, before any instance starts.
    socketAddress(bindingName(paths.socket));
    return paths;
}

std::unique_ptr<InstanceLock> InstanceLock::tryAcquire(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        throwErrno("cannot open " + path.string());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return nullptr;
        throwErrno("cannot lock " + path.string());
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

struct InstanceServer::State {
    struct Client {
        FileDescriptor fd;
        std::string buffer;
        Clock::time_point deadline;
    };

    fs::path socketPath;
    Handler handler;
    Limits limits;
    FileDescriptor listener;
    platform::WakeablePoll wake;
    std::deque<Client> clients;
    std::thread thread;

    void run();
    // False when the client is to be dropped.
    bool readFrom(Client& client);
};

InstanceServer::InstanceServer(fs::path socketPath, Handler handler, Limits limits)
    : state_(std::make_unique<State>()) {
    state_->socketPath = std::move(socketPath);
    state_->handler = std::move(handler);
    state_->limits = limits;
    // Bound and listening under a name of its own first, then renamed into
    // place: a client that sees the socket appear can connect at once.
    const fs::path binding = bindingName(state_->socketPath);
    const sockaddr_un address = socketAddress(binding);
    state_->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!state_->listener)
        throwErrno("cannot create a socket");
    // The lock is ours, so socket files left here are from a process that died.
    ::unlink(binding.c_str());
    if (::bind(state_->listener.get(), reinterpret_cast<const sockaddr*>(&address),
               sizeof(address)) != 0 ||
        ::listen(state_->listener.get(), 64) != 0 ||
        ::rename(binding.c_str(), state_->socketPath.c_str()) != 0) {
        const int error = errno;
        ::unlink(binding.c_str());
        errno = error;
        throwErrno("cannot listen on " + state_->socketPath.string());
    }
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

InstanceServer::~InstanceServer() {
    stop();
}

void InstanceServer::stop() {
    if (!state_->thread.joinable())
        return;
    state_->wake.wake();
    state_->thread.join();
    state_->clients.clear();
    state_->listener.reset();
    ::unlink(state_->socketPath.c_str());
}

bool InstanceServer::State::readFrom(Client& client) {
    char chunk[4096];
    const ssize_t count = ::recv(client.fd.get(), chunk, sizeof(chunk), 0);
    if (count < 0)
        return errno == EAGAIN || errno == EINTR;
    if (count == 0)
        return false;
    client.buffer.append(chunk, static_cast<std::size_t>(count));
    // The answers to the lines of one read leave in one send: sent one by
    // one, a few hundred short answers fill the socket's buffer with their
    // bookkeeping alone, and a client that has not read them yet would be
    // taken for one that stopped reading. A refused line still gets the
    // answers owed before it.
    std::string replies;
    bool keep = true;
    for (std::size_t end; (end = client.buffer.find('\n')) != std::string::npos;) {
        std::string line = client.buffer.substr(0, end);
        client.buffer.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > limits.maxLineBytes) {
            keep = false;
            break;
        }
        const std::string answer = handler(line);
        if (answer.empty()) {
            keep = false;
            break;
        }
        replies += answer;
        replies += '\n';
    }
    if (!replies.empty()) {
        // A client that leaves its socket full is not reading and is dropped.
        if (::send(client.fd.get(), replies.data(), replies.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(replies.size())) {
            return false;
        }
        client.deadline = Clock::now() + limits.clientTimeout;
    }
    return keep && client.buffer.size() <= limits.maxLineBytes;
}

void InstanceServer::State::run() {
    std::vector<pollfd> polled;
    for (;;) {
        const auto now = Clock::now();
        std::erase_if(clients, [&](const Client& client) { return client.deadline <= now; });
        std::optional<Clock::time_point> due;
        for (const Client& client : clients)
            due = due ? std::min(*due, client.deadline) : client.deadline;
        polled.clear();
        polled.push_back({listener.get(), POLLIN, 0});
        for (const Client& client : clients)
            polled.push_back({client.fd.get(), POLLIN, 0});
        // Woken only by stop().
        if (wake.wait(polled, due) != platform::WakeablePoll::Outcome::ready)
            return;
        // Clients first: those accepted below were not polled.
        std::vector<bool> keep(clients.size(), true);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const short events = polled[i + 1].revents;
            if (events & POLLIN)
                keep[i] = readFrom(clients[i]);
            else if (events & (POLLHUP | POLLERR | POLLNVAL))
                keep[i] = false;
        }
        std::size_t index = 0;
        std::erase_if(clients, [&](const Client&) { return !keep[index++]; });
        if (polled[0].revents & POLLIN) {
            for (;;) {
                FileDescriptor accepted(
                    ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!accepted)
                    break;
                // A flood pushes out the oldest clients, which are the ones
                // sending nothing: a real sender is done within milliseconds.
                if (clients.size() >= limits.maxClients)
                    clients.pop_front();
                clients.push_back({std::move(accepted), {}, Clock::now() + limits.clientTimeout});
            }
        }
    }
}

namespace {

// One attempt: connect, send, read the answers. Nullopt when the connection
// could not be made or broke before every answer came.
std::optional<std::vector<std::string>> exchange(const InstancePaths& paths,
                                                 const std::vector<std::string>& lines,
                                                 Clock::time_point deadline) {
    const sockaddr_un address = socketAddress(paths.socket);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return std::nullopt;
    }
    std::string request;
    for (const std::string& line : lines)
        request += line + "\n";
    for (std::size_t sent = 0; sent < request.size();) {
        pollfd writable{fd.get(), POLLOUT, 0};
        if (::poll(&writable, 1, millisecondsUntil(deadline)) <= 0)
            return std::nullopt;
        const ssize_t count = ::send(fd.get(), request.data() + sent, request.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count < 0 && errno != EAGAIN && errno != EINTR)
            return std::nullopt;
        if (count > 0)
            sent += static_cast<std::size_t>(count);
    }
    std::vector<std::string> answers;
    std::string buffer;
    while (answers.size() < lines.size()) {
        pollfd readable{fd.get(), POLLIN, 0};
        if (::poll(&readable, 1, millisecondsUntil(deadline)) <= 0)
            return std::nullopt;
        char chunk[1024];
        const ssize_t count = ::recv(fd.get(), chunk, sizeof(chunk), MSG_DONTWAIT);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
            return std::nullopt;
        if (count > 0)
            buffer.append(chunk, static_cast<std::size_t>(count));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            answers.push_back(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
    }
    return answers;
}

// Changes to the lock or the socket of an instance: the socket put in place,
// the lock released (its holder's descriptor, open for writing, closed).
class InstanceFolderWatch {
  public:
    explicit InstanceFolderWatch(const InstancePaths& paths)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
          names_{paths.lock.filename().string(), paths.socket.filename().string()} {
        if (fd_ && ::inotify_add_watch(fd_.get(), paths.socket.parent_path().c_str(),
                                       IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) < 0)
            fd_.reset();
    }

    // Waits until one of them changes or the deadline passes. Without
    // inotify, until the deadline.
    void waitForChange(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            pollfd readable{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&readable, fd_ ? 1 : 0, millisecondsUntil(deadline));
            if (ready < 0 && errno != EINTR)
                return;
            if (ready > 0 && concernsInstance())
                return;
        }
    }

  private:
    bool concernsInstance() {
        alignas(inotify_event) char buffer[4096];
        bool concerns = false;
        for (;;) {
            const ssize_t count = ::read(fd_.get(), buffer, sizeof(buffer));
            if (count <= 0)
                return concerns;
            for (ssize_t at = 0; at < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                concerns = concerns || name == names_[0] || name == names_[1] ||
                           (event->mask & IN_Q_OVERFLOW) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    FileDescriptor fd_;
    std::string names_[2];
};

}  // namespace

ForwardOutcome forwardToInstance(const InstancePaths& paths, const std::vector<std::string>& lines,
                                 std::chrono::milliseconds timeout,
                                 std::vector<std::string>* answers) {
    const auto deadline = Clock::now() + timeout;
    // Watching before the first try, so no change after it goes unseen.
    InstanceFolderWatch changes(paths);
    for (;;) {
        if (auto received = exchange(paths, lines, deadline)) {
            if (answers != nullptr)
                *answers = std::move(*received);
            return ForwardOutcome::delivered;
        }
        if (!lockIsHeld(paths.lock))
            return ForwardOutcome::notRunning;
        if (Clock::now() >= deadline)
            return ForwardOutcome::noAnswer;
        // The holder is starting up: its socket comes within moments.
        changes.waitForChange(deadline);
    }
}

}  // namespace tessaline::app
