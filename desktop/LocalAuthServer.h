#pragma once

// The loopback listener behind the sign-in redirect: it listens on
// 127.0.0.1 on a port the system picks, answers GET /callback once with the
// success page (or a 400 when the code is missing) and hands the code to the
// one caller that waits for it. Anything else (another path or method, an
// unreadable request, a connection that stays silent) is answered or dropped
// and the wait goes on, so a page-icon request or a local probe cannot end a
// sign-in.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/LocalAuthServerError.h"
#include "platform/log/Log.h"
#include "platform/time/Scheduler.h"

namespace httplib {
class Server;
}

namespace tessaline::desktop {

class LocalAuthServer {
  public:
    struct Options {
        // A connection that sends no complete request for this long is closed.
        std::chrono::seconds readTimeout{10};
        // A browser may hold a spare connection open without sending on it;
        // one worker alone would wait on that connection.
        int workerThreads = 4;
    };

    // The success page the browser shows.
    static std::string_view successPage();

    explicit LocalAuthServer(platform::Logger log);
    LocalAuthServer(platform::Logger log, Options options);
    ~LocalAuthServer();
    LocalAuthServer(const LocalAuthServer&) = delete;
    LocalAuthServer& operator=(const LocalAuthServer&) = delete;

    // Listens; returns the port. Throws LocalAuthServerError (bindFailed,
    // listenFailed). Its socket is closed on exec, so no program started
    // meanwhile (the browser) inherits it.
    std::uint16_t start();
    std::uint16_t port() const;
    bool isRunning() const;

    // Blocks until the callback arrives, endWait is called, or `deadline`
    // has passed on the scheduler (LocalAuthServerError::timeout). Returns the
    // code; nothing when endWait ended the wait without an error. Throws
    // LocalAuthServerError::missingCode for a callback without a code, or the
    // error given to endWait.
    std::optional<std::string> waitForCallback(platform::Scheduler& scheduler,
                                               platform::Duration deadline);

    // Ends the wait, now or as soon as it starts, unless it has ended already.
    void endWait(std::exception_ptr error);

    // Stops listening and closes every open connection at once. Idempotent;
    // prints a line each time.
    void stop();

  private:
    // Shared with the deadline's scheduled work, which may outlive the server.
    struct Completion;

    void shutDown();
    void closeConnections() const;

    platform::Logger log_;
    Options options_;
    std::shared_ptr<Completion> completion_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    bool running_ = false;
    std::mutex stopMutex_;
};

}  // namespace tessaline::desktop
