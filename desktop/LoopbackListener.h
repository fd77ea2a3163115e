#pragma once

// A small HTTP/1.1 listener on 127.0.0.1 for one request per connection,
// served by one thread over poll(2). A loopback port is open to every local
// user, so no client can hold the listener up: each connection has a
// deadline for its whole request head (a client that trickles a byte now and
// then is closed like a silent one), and when the connections reach their
// limit the oldest still sending its head, or already answered, is closed to
// make room. What has arrived is read first, so no request already sent (the
// browser's callback amid a flood of connections) is closed unread. A reply
// is written whole, the connection's sending side is shut and what the client
// still sends is read away before the connection is closed, so the close
// never discards a reply the client has not read. A head that is no usable
// request is answered 400 "Bad request".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessaline::desktop {

class LoopbackListener {
  public:
    struct Options {
        std::chrono::milliseconds headDeadline{5000};
        int maxConnections = 64;
    };

    struct Request {
        std::string method;
        std::string target;
        std::string version;
    };

    // Sent with Content-Type (when given), Content-Length and
    // "Connection: close".
    struct Reply {
        int status = 200;
        std::string contentType;
        std::string body;
    };

    // Called on the listener's thread for every complete request head: the
    // reply, or nothing to hold the connection until answerHeld. One
    // connection at most is held; a second hold is answered 404.
    using Handler = std::function<std::optional<Reply>(const Request&)>;

    LoopbackListener(Options options, Handler handler);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Listens on 127.0.0.1 on a port the system picks and starts serving;
    // returns the port. Throws LocalAuthServerError (socketCreationFailed,
    // bindFailed, listenFailed). Every socket is opened or accepted closed on
    // exec.
    std::uint16_t start();

    // Answers the held connection; does nothing when none is held.
    void answerHeld(Reply reply);

    // Stops accepting, answers a held connection with `unanswered`, finishes
    // the replies being written (each for a few seconds at most), closes
    // every connection and ends the thread. Idempotent.
    void stop(Reply unanswered);

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tessaline::desktop
