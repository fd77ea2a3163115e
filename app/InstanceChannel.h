#pragma once

// One tray process per workspace. A flock on a lock file decides who runs:
// the kernel frees it when the holder dies, so nothing is left stale after a
// crash. A Unix socket beside it is only the channel over which a second
// start hands its URLs to the running one. Both live in $XDG_RUNTIME_DIR
// (else a 0700 folder of the user's own under /tmp), named by a hash of the
// workspace root, which MCP mode knows too.
//
// Protocol: one line per message ("url <url>", "show"), each answered "ok".
// With the test control on, "press <row title>", "grab <png path>", "state"
// and "menu" drive the tray as a member would; any other line is refused.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/FileDescriptor.h"

namespace tessaline::app {

struct InstanceRequest {
    enum class Kind { url, show, press, grab, state, menu };
    Kind kind = Kind::show;
    // The URL, the row title or the picture's path; empty for the others.
    std::string argument;

    friend bool operator==(const InstanceRequest&, const InstanceRequest&) = default;
};

// What a line of the channel asks for; nothing for a line to refuse. The
// test control's lines count only when `testControl` is on.
std::optional<InstanceRequest> parseInstanceLine(std::string_view line, bool testControl);

struct InstancePaths {
    std::filesystem::path lock;
    std::filesystem::path socket;
};

// Where the lock and the socket of the workspace rooted at `workspaceRoot`
// are. Creates the private fallback folder when $XDG_RUNTIME_DIR is unset;
// throws, saying why, when the folder is not this user's own and private or
// is too deep for a socket's address.
InstancePaths instancePaths(const std::filesystem::path& workspaceRoot);

// The held lock of the running instance; released when destroyed (or when the
// process ends, however it ends).
class InstanceLock {
  public:
    // Null when another process holds it.
    static std::unique_ptr<InstanceLock> tryAcquire(const std::filesystem::path& path);

  private:
    explicit InstanceLock(platform::FileDescriptor fd) : fd_(std::move(fd)) {}
    platform::FileDescriptor fd_;
};

// Serves the socket on a thread of its own, which waits in poll(2) on the
// socket, its clients and a wake-up eventfd that stop() writes. Each complete
// line goes to the handler, whose text is the answer (empty: the line is
// refused and the client dropped). Lines longer than the limit, more clients
// than the limit and clients that send no full line in time are dropped, so
// no client can hold back another's message.
class InstanceServer {
  public:
    using Handler = std::function<std::string(const std::string& line)>;

    struct Limits {
        std::size_t maxLineBytes = 16 * 1024;
        std::size_t maxClients = 16;
        std::chrono::milliseconds clientTimeout{3000};
    };

    // Binds the socket (replacing a stale one: the caller holds the lock); it
    // appears at its path only once it listens. Throws std::system_error when
    // it cannot.
    InstanceServer(std::filesystem::path socketPath, Handler handler, Limits limits);
    InstanceServer(std::filesystem::path socketPath, Handler handler)
        : InstanceServer(std::move(socketPath), std::move(handler), Limits{}) {}
    // stop().
    ~InstanceServer();

    // Wakes the thread from its wait, joins it (a handler under way ends
    // first), drops the clients and removes the socket. Idempotent.
    void stop();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

enum class ForwardOutcome {
    delivered,   // every line was answered
    notRunning,  // nobody holds the lock
    noAnswer,    // the lock is held but the instance did not answer in time
};

// Sends the lines to the running instance and waits for their answers, at
// most `timeout` in all; while the holder of the lock is still binding its
// socket, connecting is tried again each time the socket or the lock changes
// (inotify on their folder), until then. `answers` receives the answers.
ForwardOutcome forwardToInstance(const InstancePaths& paths, const std::vector<std::string>& lines,
                                 std::chrono::milliseconds timeout,
                                 std::vector<std::string>* answers = nullptr);

}  // namespace tessaline::app
