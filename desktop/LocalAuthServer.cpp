#include "desktop/LocalAuthServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "desktop/Redaction.h"
#include "platform/http/URLEncoding.h"

namespace tessaline::desktop {
namespace {

constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><title>Tessaline - Sign In Complete</title></head>\n"
    "<body style=\"font-family:-apple-system,system-ui,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;margin:0;background:#1a1a2e;color:#e0e0e0\">\n"
    "<div style=\"text-align:center;padding:3rem;background:rgba(255,255,255,0.05);"
    "border-radius:16px;border:1px solid rgba(255,255,255,0.1)\">\n"
    "<h2 style=\"color:#4ade80;margin-bottom:0.5rem\">&#10003; Signed In Successfully</h2>\n"
    "<p style=\"color:#a0a0b0\">You can close this tab and return to Tessaline.</p>\n"
    "</div>\n"
    "</body>\n"
    "</html>";

// The first "code" item of the target's query, percent-decoded; an item
// without a value or with an empty one is no code.
std::optional<std::string> codeOf(std::string_view target) {
    std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    for (const auto& item : platform::decodeQuery(query)) {
        if (item.name == "code") {
            if (!item.value || item.value->empty())
                return std::nullopt;
            return item.value;
        }
    }
    return std::nullopt;
}

void makeCloseOnExec(int socket) {
    int flags = ::fcntl(socket, F_GETFD);
    if (flags >= 0)
        ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

struct LocalAuthServer::Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    std::optional<std::string> code;
    std::exception_ptr error;

    // The first outcome wins; later ones find the wait over.
    bool complete(std::optional<std::string> newCode, std::exception_ptr newError) {
        std::lock_guard lock(mutex);
        if (completed)
            return false;
        completed = true;
        code = std::move(newCode);
        error = std::move(newError);
        done.notify_all();
        return true;
    }

    bool isCompleted() {
        std::lock_guard lock(mutex);
        return completed;
    }
};

std::string_view LocalAuthServer::successPage() {
    return kSuccessPage;
}

LocalAuthServer::LocalAuthServer(platform::Logger log) : LocalAuthServer(std::move(log), {}) {}

LocalAuthServer::LocalAuthServer(platform::Logger log, Options options)
    : log_(std::move(log)),
      options_(options),
      completion_(std::make_shared<Completion>()),
      server_(std::make_unique<httplib::Server>()) {}

LocalAuthServer::~LocalAuthServer() {
    shutDown();
}

std::uint16_t LocalAuthServer::start() {
    httplib::Server& server = *server_;
    std::size_t workers = static_cast<std::size_t>(std::max(1, options_.workerThreads));
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_socket_options([](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        makeCloseOnExec(socket);
    });
    auto seconds = static_cast<time_t>(options_.readTimeout.count());
    server.set_read_timeout(seconds, 0);
    server.set_keep_alive_timeout(seconds);
    // One request per connection; this is also what makes the server write
    // "Connection: close" rather than a keep-alive header.
    server.set_keep_alive_max_count(1);

    server.Get("/callback", [this](const httplib::Request& request, httplib::Response& response) {
        std::string line =
            request.method + " " + redactedURL(request.target) + " " + request.version;
        log_("Received callback request: " + firstCharacters(line, 200));
        if (completion_->isCompleted()) {
            // This sign-in is over; a late or repeated request changes nothing.
            response.status = 404;
            return;
        }
        std::optional<std::string> code = codeOf(request.target);
        if (code) {
            log_("Extracted auth code: " + shortToken(*code));
            if (!completion_->complete(code, nullptr)) {
                response.status = 404;
                return;
            }
            response.status = 200;
            response.set_content(std::string(kSuccessPage), "text/html; charset=utf-8");
        } else {
            log_("No 'code' found in callback path: " + redactedURL(request.target));
            if (!completion_->complete(std::nullopt,
                                       std::make_exception_ptr(LocalAuthServerError(
                                           LocalAuthServerError::Kind::missingCode)))) {
                response.status = 404;
                return;
            }
            response.status = 400;
            response.set_content("Missing authorization code", "text/plain; charset=utf-8");
        }
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw LocalAuthServerError(LocalAuthServerError::Kind::bindFailed);
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) {
        if (!server.is_valid()) {
            shutDown();
            throw LocalAuthServerError(LocalAuthServerError::Kind::listenFailed);
        }
        std::this_thread::yield();
    }
    {
        std::lock_guard lock(mutex_);
        running_ = true;
    }
    log_("Local auth server started on 127.0.0.1:" + std::to_string(port_));
    return port_;
}

std::uint16_t LocalAuthServer::port() const {
    return port_;
}

bool LocalAuthServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<std::string> LocalAuthServer::waitForCallback(platform::Scheduler& scheduler,
                                                            platform::Duration deadline) {
    static std::atomic<std::uint64_t> waits{0};
    std::string key = "local-auth-server-deadline-" + std::to_string(++waits);
    scheduler.schedule(key, deadline, [completion = completion_] {
        completion->complete(
            std::nullopt,
            std::make_exception_ptr(LocalAuthServerError(LocalAuthServerError::Kind::timeout)));
    });
    std::unique_lock lock(completion_->mutex);
    completion_->done.wait(lock, [&] { return completion_->completed; });
    lock.unlock();
    scheduler.cancel(key);
    if (completion_->error)
        std::rethrow_exception(completion_->error);
    return completion_->code;
}

void LocalAuthServer::endWait(std::exception_ptr error) {
    completion_->complete(std::nullopt, std::move(error));
}

void LocalAuthServer::stop() {
    shutDown();
    log_("Local auth server stopped");
}

void LocalAuthServer::shutDown() {
    std::lock_guard stopping(stopMutex_);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    if (!thread_.joinable())
        return;
    server_->stop();
    // The server's workers would otherwise wait out the read time-out of a
    // connection that stays silent.
    closeConnections();
    thread_.join();
}

// The server hands out no sockets, so its connections are found by their
// local address: 127.0.0.1 on our port, with a peer.
void LocalAuthServer::closeConnections() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            local.sin_family != AF_INET)
            continue;
        if (ntohs(local.sin_port) != port_ || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace tessaline::desktop
