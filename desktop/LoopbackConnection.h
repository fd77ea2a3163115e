#pragma once

// One client's connection to the loopback listener, through its phases: its
// request head is received (by a deadline, however it trickles), its answer
// is held back or written, and once the answer is written the sending side is
// shut and what the client still sends is read away, so closing never
// discards an answer the client has not read yet. Served by the listener's
// one thread: nothing here blocks.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "desktop/LoopbackListener.h"

namespace tessaline::desktop {

class LoopbackConnection {
  public:
    using SteadyClock = std::chrono::steady_clock;

    enum class Phase { head, held, writing, draining, closed };

    // Takes the accepted, non-blocking socket, whose head must be complete
    // by `headDeadline`.
    LoopbackConnection(int fd, SteadyClock::time_point headDeadline);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    Phase phase() const { return phase_; }
    int fd() const { return fd_; }
    // What to wait for in poll(2): nothing while held, where only a hang-up
    // counts.
    short events() const;
    // When the phase ends the connection; none while it is held.
    std::optional<SteadyClock::time_point> deadline() const;
    // Whether it may be closed to make room for a new one: nobody waits for
    // what it is still sending, nor for the answer it has been given (a
    // client that never reads its answer would otherwise hold the room).
    bool mayMakeRoom() const { return phase_ == Phase::head || phase_ == Phase::draining; }

    // Keeps the connection open without an answer until answer().
    void hold();
    // Writes the whole reply, as far as the socket takes it now; the rest
    // goes out as the socket becomes writable again.
    void answer(const LoopbackListener::Reply& reply);
    // Goes on with what poll(2) reported on the socket. Returns the request
    // once its head is complete; a head that is not a usable request, or is
    // too long, is answered 400 "Bad request" here.
    std::optional<LoopbackListener::Request> onReady(short revents);
    // Closes the connection once its phase's deadline has passed.
    void closeIfLate(SteadyClock::time_point now);
    void close();

  private:
    std::optional<LoopbackListener::Request> receiveHead();
    void flush();
    void readAway();
    // Reads what the socket has now into `buffer`: the count, or 0 when
    // nothing more is there for now or the connection has been closed
    // because the client is gone or done sending.
    std::size_t receiveSome(std::span<char> buffer);

    int fd_;
    Phase phase_ = Phase::head;
    SteadyClock::time_point deadline_;
    std::string input_;
    std::string output_;
    std::size_t sent_ = 0;
};

}  // namespace tessaline::desktop
