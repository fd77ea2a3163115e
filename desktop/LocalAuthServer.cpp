/*
 * Carries one sign-in callback from the listener's thread to the thread that waits for it. handle
 * sorts the requests and records the outcome in the shared Completion, on which waitForCallback
 * sleeps; the deadline and endWait record theirs through the same complete(), so exactly one of
 * them decides. The usual order is start, waitForCallback, answerCallback, stop. The Completion is
 * never reset, so a server object serves a single sign-in.
 */
#include "desktop/LocalAuthServer.h"

#include <atomic>
#include <condition_variable>

#include "desktop/LoopbackListener.h"
#include "desktop/Redaction.h"
#include "platform/http/URLEncoding.h"

namespace tessaline::desktop {
namespace {

// The tests pin this page to 572 bytes and a hash, so an edit here needs a matching change there.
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
    // For "/callback?code=a%2Fb#top" the query is cut to "code=a%2Fb" and the result is "a/b".
    std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    // Without a '#' find gives npos, and substr then keeps the whole query.
    query = query.substr(0, query.find('#'));
    for (const auto& item : platform::decodeQuery(query)) {
        if (item.name == "code") {
            // The first item named "code" decides alone: "code=&code=x" gives no code.
            if (!item.value || item.value->empty())
                return std::nullopt;
            return item.value;
        }
    }
    return std::nullopt;
}

// The path of a request target: what comes before its query or fragment.
std::string_view pathOf(std::string_view target) {
    // "/callback?code=x" gives "/callback", and a target with neither mark is returned whole. The
    // result is a view into the target and must not outlive it.
    return target.substr(0, target.find_first_of("?#"));
}

// The failure page: the reason in plain text.
LoopbackListener::Reply failurePage(std::string reason) {
    return {.status = 400, .contentType = "text/plain; charset=utf-8", .body = std::move(reason)};
}

}  // namespace

// The one-time outcome of the wait. code and error are written once, under the mutex and together
// with completed, and do not change afterwards, so a waiter that has seen completed may read them
// without the lock.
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

    // Only a snapshot: another thread may complete the wait right after it, so callers must still
    // heed the result of complete().
    bool isCompleted() {
        std::lock_guard lock(mutex);
        return completed;
    }
};

std::string_view LocalAuthServer::successPage() {
    return kSuccessPage;
}

LocalAuthServer::LocalAuthServer(platform::Logger log) : LocalAuthServer(std::move(log), {}) {}

// A limit of zero or less is raised to 1, so that the callback can get a connection at all. The
// handler keeps a pointer to this object, which must therefore stay at its address while the
// listener runs.
LocalAuthServer::LocalAuthServer(platform::Logger log, Options options)
    : log_(std::move(log)),
      options_(options),
      completion_(std::make_shared<Completion>()),
      listener_(std::make_unique<LoopbackListener>(
          LoopbackListener::Options{.headDeadline = options.headDeadline,
                                    .maxConnections = std::max(1, options.maxConnections)},
          [this](const LoopbackListener::Request& request) { return handle(request); })) {}

// Stops the listener while the members its handler uses still exist; unlike stop(), it logs
// nothing.
LocalAuthServer::~LocalAuthServer() {
    shutDown();
}

// Called on the listener's thread. The code's callback is held until the
// waiter answers it; a callback without a code is answered here, before the
// wait ends, so the reply is on its way before anyone stops the listener.
std::optional<LoopbackListener::Reply> LocalAuthServer::handle(
    const LoopbackListener::Request& request) {
    const LoopbackListener::Reply kNotFound{.status = 404};
    // Requests for anything else leave before the logging and the Completion, so they neither fill
    // the log nor touch the wait.
    if (request.method != "GET" || pathOf(request.target) != "/callback")
        return kNotFound;
    std::string line = request.method + " " + redactedURL(request.target) + " " + request.version;
    // The client chooses the length of its request, so the logged part is capped at 200
    // characters.
    log_("Received callback request: " + firstCharacters(line, 200));
    if (completion_->isCompleted()) {
        // This sign-in is over; a late or repeated request changes nothing.
        return kNotFound;
    }
    std::optional<std::string> code = codeOf(request.target);
    if (code) {
        log_("Extracted auth code: " + shortToken(*code));
        // The deadline or endWait may have won since the check above. The request then gets a 404
        // instead of being held for an answer that nobody would give.
        if (!completion_->complete(code, nullptr))
            return kNotFound;
        // Returning no reply makes the listener hold the connection until answerCallback or the
        // stop answers it.
        return std::nullopt;
    }
    log_("No 'code' found in callback path: " + redactedURL(request.target));
    if (!completion_->complete(std::nullopt, std::make_exception_ptr(LocalAuthServerError(
                                                 LocalAuthServerError::Kind::missingCode))))
        return kNotFound;
    return failurePage("Missing authorization code");
}

std::uint16_t LocalAuthServer::start() {
    // If this throws, running_ stays false. port_ is written without a lock, so other threads may
    // read it only after start has returned.
    port_ = listener_->start();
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
    // Shared by all servers, so that waits on the same scheduler get distinct keys and one cannot
    // cancel another's deadline.
    static std::atomic<std::uint64_t> waits{0};
    std::string key = "local-auth-server-deadline-" + std::to_string(++waits);
    scheduler.schedule(key, deadline, [completion = completion_] {
        completion->complete(
            std::nullopt,
            std::make_exception_ptr(LocalAuthServerError(LocalAuthServerError::Kind::timeout)));
    });
    std::unique_lock lock(completion_->mutex);
    // The condition is tested before sleeping, so an outcome recorded before the wait began ends
    // it at once.
    completion_->done.wait(lock, [&] { return completion_->completed; });
    // The deadline's work takes this mutex too, so it is released before the scheduler is called.
    lock.unlock();
    scheduler.cancel(key);
    // The outcome stays in place, so a further wait would give the same code or throw the same
    // error again.
    if (completion_->error)
        std::rethrow_exception(completion_->error);
    return completion_->code;
}

void LocalAuthServer::endWait(std::exception_ptr error) {
    // A null error makes the wait return no code instead of throwing.
    completion_->complete(std::nullopt, std::move(error));
}

void LocalAuthServer::answerCallback(std::optional<std::string> failure) {
    if (failure)
        listener_->answerHeld(failurePage(std::move(*failure)));
    else
        listener_->answerHeld({.status = 200,
                               .contentType = "text/html; charset=utf-8",
                               .body = std::string(kSuccessPage)});
}

void LocalAuthServer::stop() {
    shutDown();
    log_("Local auth server stopped");
}

// Shared by stop() and the destructor. It does not complete the wait: a thread still in
// waitForCallback stays there until its deadline or endWait.
void LocalAuthServer::shutDown() {
    // Lets one caller at a time stop the listener. mutex_ is released before that step, so
    // isRunning() answers false without waiting for the last replies to be written.
    std::lock_guard stopping(stopMutex_);
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    listener_->stop(failurePage("Sign-in did not complete"));
}

}  // namespace tessaline::desktop
