#pragma once

// The loopback listener behind the sign-in redirect: it listens on
// 127.0.0.1 on a port the system picks and hands the code of the first
// GET /callback to the one caller that waits for it. That caller answers the
// browser once it knows how the sign-in went (answerCallback); a callback
// without a code is answered at once with the failure page. Anything else (a
// HEAD, another path or method, an unreadable request) is answered or dropped
// and the wait goes on, so a page-icon request or a local probe cannot end a
// sign-in.
//
// The port is open to every local user, so one thread serves every
// connection over poll(2): a connection that has not sent its whole request
// head within a few seconds is closed, and when too many are open the oldest
// still sending its head, or already answered, makes room, so slow or silent
// clients, and those that never read their answer, cannot keep the browser's
// callback from being read. Every answer is written whole
// before its connection is closed, stop() included.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/LocalAuthServerError.h"
#include "desktop/LoopbackListener.h"
#include "platform/log/Log.h"
#include "platform/time/Scheduler.h"

namespace tessaline::desktop {

class LocalAuthServer {
  public:
    struct Options {
        // A connection that has not sent a complete request head this long
        // after it was accepted is closed, however it trickles.
        std::chrono::milliseconds headDeadline{5000};
        // Connections held open at once.
        int maxConnections = 64;
    };

    // The success page the browser shows.
    static std::string_view successPage();

    explicit LocalAuthServer(platform::Logger log);
    LocalAuthServer(platform::Logger log, Options options);
    ~LocalAuthServer();
    LocalAuthServer(const LocalAuthServer&) = delete;
    LocalAuthServer& operator=(const LocalAuthServer&) = delete;

    // Listens; returns the port. Throws LocalAuthServerError
    // (socketCreationFailed, bindFailed, listenFailed). Every socket it opens
    // or accepts is closed on exec, so no program started meanwhile (the
    // browser) inherits one.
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

    // Answers the callback whose code waitForCallback returned: the success
    // page, or with `failure` the failure page giving it as the reason. Only
    // the first answer counts; without a waiting callback it does nothing.
    void answerCallback(std::optional<std::string> failure);

    // Stops listening, writes the answers still being sent and closes every
    // connection (a callback nobody answered gets the failure page).
    // Idempotent; prints a line each time.
    void stop();

  private:
    // Shared with the deadline's scheduled work, which may outlive the server.
    struct Completion;

    std::optional<LoopbackListener::Reply> handle(const LoopbackListener::Request& request);
    void shutDown();

    platform::Logger log_;
    Options options_;
    std::shared_ptr<Completion> completion_;
    std::unique_ptr<LoopbackListener> listener_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    bool running_ = false;
    std::mutex stopMutex_;
};

}  // namespace tessaline::desktop
