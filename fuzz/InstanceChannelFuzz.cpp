#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/InstanceChannel.h"
#include "app/URLSchemeHandler.h"
#include "fuzz/FuzzEntries.h"
#include "platform/fs/FileDescriptor.h"

namespace tessaline::fuzz {
namespace {

using platform::FileDescriptor;
using Clock = std::chrono::steady_clock;

// Short enough that the fuzzer reaches the overlong-line path within its
// usual input sizes; the tray's own limit is larger but handled alike.
constexpr std::size_t kMaxLineBytes = 512;
constexpr std::size_t kMaxClients = 16;
// Far below libFuzzer's -timeout=2 and far above a server that keeps up.
constexpr auto kBound = std::chrono::milliseconds(1500);

constexpr std::string_view kMenu = R"([{"title":"Sign In","enabled":true}])";

// The tray's answers without the tray: every request parsed as it parses
// them, each URL read as its delegate reads it, and the answer each kind of
// request gives.
std::string answerFor(const std::string& line, bool testControl) {
    const std::optional<app::InstanceRequest> request = app::parseInstanceLine(line, testControl);
    if (!request)
        return {};
    switch (request->kind) {
        case app::InstanceRequest::Kind::url: {
            const auto action = app::URLSchemeHandler::parse(request->argument);
            if (action.kind == app::URLSchemeHandler::Action::Kind::openContent)
                expect(!action.value.empty() && action.value.front() != '/' &&
                           action.value.back() != '/',
                       "an opened content id keeps a leading or trailing slash");
            return "ok";
        }
        case app::InstanceRequest::Kind::show:
            return "ok";
        case app::InstanceRequest::Kind::press:
            return request->argument == "Sign In" ? "ok" : "no such row";
        case app::InstanceRequest::Kind::grab:
            return "not saved";
        case app::InstanceRequest::Kind::state:
            return "icon";
        case app::InstanceRequest::Kind::menu:
            return std::string(kMenu);
    }
    return {};
}

// The answers a client sending `bytes` is owed, in order, up to the first
// line the server refuses or finds too long. `complete` is false when the
// server may also drop the client earlier: a line within the limit only once
// its "\r" is gone may be found too long before its end arrives.
struct Owed {
    std::vector<std::string> answers;
    bool complete = true;
};

Owed owedFor(std::string_view bytes, bool testControl) {
    Owed owed;
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
        std::string line(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
        if (line.size() > kMaxLineBytes)
            owed.complete = false;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxLineBytes)
            return owed;
        std::string answer = answerFor(line, testControl);
        if (answer.empty())
            return owed;
        owed.answers.push_back(std::move(answer));
    }
    return owed;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// libFuzzer's timer signal may interrupt any call: each is retried.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd ready{.fd = fd, .events = events, .revents = 0};
        const int polled = ::poll(&ready, 1, millisecondsUntil(deadline));
        if (polled < 0 && errno == EINTR)
            continue;
        return polled > 0;
    }
}

FileDescriptor connectTo(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    expect(static_cast<bool>(fd), "no socket");
    // Blocking: a full backlog waits for the server's next accept.
    int connected;
    do {
        connected =
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    expect(connected == 0, "the server refused a connection");
    expect(::fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0, "no non-blocking socket");
    return fd;
}

// Sends everything unless the server drops the client first; false when it
// neither reads nor drops within the bound.
bool sendAll(int fd, std::string_view bytes) {
    const auto deadline = Clock::now() + kBound;
    while (!bytes.empty()) {
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        return true;  // dropped
    }
    return true;
}

struct Received {
    std::vector<std::string> answers;
    // The connection ended inside an answer.
    bool cut = false;
};

// Reads answer lines until the server closes the connection or `wanted`
// lines came; nothing when neither happens within the bound.
std::optional<Received> readAnswers(int fd, std::size_t wanted) {
    const auto deadline = Clock::now() + kBound;
    Received received;
    std::string buffer;
    while (received.answers.size() < wanted) {
        if (!waitFor(fd, POLLIN, deadline))
            return std::nullopt;
        char chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0) {
            received.cut = !buffer.empty();
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            received.answers.push_back(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
    }
    return received;
}

// One private folder for the process's socket, removed when it ends.
class SocketFolder {
  public:
    SocketFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tessaline-fuzz-channel-XXXXXX").string();
        expect(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
        folder_ = pattern;
    }
    ~SocketFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;
    std::string socketPath() const { return (folder_ / "channel.sock").string(); }

  private:
    std::filesystem::path folder_;
};

const std::string& socketPath() {
    static const SocketFolder folder;
    static const std::string path = folder.socketPath();
    return path;
}

}  // namespace

// The first byte sets the test control (its low bit) and how many silent
// clients connect first (the next five bits); the rest is what one client
// sends. While that client is still connected a second one asks "show" and
// must be answered; then the first must get the answers it is owed, in
// order, and be closed once it is done.
int instanceChannelEntry(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool testControl = (data[0] & 1) != 0;
    const std::size_t silentClients = (data[0] >> 1) & 31;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    app::InstanceServer server(
        socketPath(),
        [testControl](const std::string& line) { return answerFor(line, testControl); },
        app::InstanceServer::Limits{.maxLineBytes = kMaxLineBytes,
                                    .maxClients = kMaxClients,
                                    .clientTimeout = std::chrono::seconds(10)});

    std::vector<FileDescriptor> silent;
    for (std::size_t i = 0; i < silentClients; ++i)
        silent.push_back(connectTo(socketPath()));

    FileDescriptor client = connectTo(socketPath());
    expect(sendAll(client.get(), bytes), "the server stopped reading a client without dropping it");

    FileDescriptor other = connectTo(socketPath());
    expect(sendAll(other.get(), "show\n"), "the server stopped reading a second client");
    const auto otherAnswers = readAnswers(other.get(), 1);
    expect(otherAnswers.has_value() && otherAnswers->answers == std::vector<std::string>{"ok"},
           "one client held back another's answer");

    while (::shutdown(client.get(), SHUT_WR) != 0 && errno == EINTR) {
    }
    const Owed owed = owedFor(bytes, testControl);
    const auto received = readAnswers(client.get(), owed.answers.size() + 1);
    expect(received.has_value(), "the server neither answered nor closed a finished client");
    const std::vector<std::string>& answers = received->answers;
    expect(answers.size() <= owed.answers.size(), "the server answered a line it should refuse");
    expect(std::equal(answers.begin(), answers.end(), owed.answers.begin()),
           "the answers are not those of the lines sent, in order");
    // A flood pushes out only clients older than this one. It may be dropped
    // once its answers fill its socket; otherwise it gets every answer owed.
    std::size_t answerBytes = 0;
    for (const std::string& answer : owed.answers)
        answerBytes += answer.size() + 1;
    const bool mayBeDropped = !owed.complete || answerBytes > 64 * 1024;
    expect(mayBeDropped || answers.size() == owed.answers.size(),
           "a client was dropped before it was owed nothing");
    // Only a client whose socket is full is dropped in the middle of an answer.
    expect(!received->cut || answerBytes > 64 * 1024, "an answer was cut");
    return 0;
}

}  // namespace tessaline::fuzz
