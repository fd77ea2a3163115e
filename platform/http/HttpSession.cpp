/*
 * Sends HTTP requests through libcurl and returns the reply, with the body held in memory or
 * written to a file. Both public calls go through perform, which checks the request, configures an
 * easy handle and runs it with one Exchange as the state shared by the header, body and progress
 * callbacks. When the body or progress callback stops a transfer, it leaves the reason in the
 * Exchange, and perform turns that into a returned response or an exception. A download is
 * committed to its destination after perform has returned with a 2xx status. Requests of one
 * session share a libcurl cache of connections.
 */
#include "platform/http/HttpSession.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "platform/fs/AtomicFile.h"

namespace tessaline::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A non-2xx body is kept for the caller's error text only; it need not be whole.
constexpr std::size_t kMaxErrorBodyBytes = 1 << 20;

// If the initialisation throws, call_once leaves the flag unset, so the next session tries again.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

const char* kindName(HttpTransportError::Kind kind) {
    using Kind = HttpTransportError::Kind;
    switch (kind) {
        case Kind::timedOut:
            return "timed out";
        case Kind::cannotConnect:
            return "cannot connect";
        case Kind::connectionLost:
            return "connection lost";
        case Kind::badURL:
            return "bad URL";
        case Kind::tooManyRedirects:
            return "too many redirects";
        case Kind::other:
            return "transport failure";
    }
    // Reached for a value outside the enumeration. The switch has no default, so a compiler can
    // warn when a new kind is left out.
    return "transport failure";
}

// A line break inside a method or header would end its line early, and the rest would be read as a
// further header.
bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Given both ends, std::equal is false for different lengths, so "Accept" does not match
// "Accept-Language". The casts matter because tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// On failure libcurl returns null and leaves the old list intact, still owned by the pointer. For
// a list that already has entries, the returned head is the same pointer, so release has to come
// before reset; otherwise reset would free the list it had just stored.
void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr)
        throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

// A 2xx body is written to a temporary file created on its first byte, so a
// refused download never creates folders or files. Downloads are what only
// this machine holds once fetched, so they are flushed.
struct FileSink {
    std::filesystem::path destination;
    std::optional<AtomicFile> file;

    // A bare file name has no parent path, and then there is no folder to create.
    void open() {
        std::filesystem::path folder = destination.parent_path();
        if (!folder.empty())
            std::filesystem::create_directories(folder);
        file.emplace(destination, Durability::flushed);
    }

    void write(const char* data, std::size_t size) {
        if (!file)
            open();
        file->write(std::string_view(data, size));
    }

    // Called after a whole 2xx reply. A sink destroyed without it leaves an existing destination
    // as it was.
    void commit() {
        if (!file)
            open();  // an empty body still makes an empty file
        file->commit();
    }
};

// The state of one request, which the callbacks receive as a void pointer. It lives on perform's
// stack, and curl_easy_perform runs the callbacks on the calling thread before it returns, so no
// lock is needed.
struct Exchange {
    CURL* easy = nullptr;
    HttpResponse response;
    FileSink* sink = nullptr;
    std::exception_ptr failure;  // a file error raised inside a callback
    // Zero turns the idle check off.
    std::chrono::milliseconds idle{0};
    // Zero means no limit.
    std::size_t maximumBody = 0;
    // Starts with the request, so time spent waiting for a connection counts as idle too.
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    bool idleExpired = false;
    std::stop_token stop;
    bool cancelled = false;
};

// Receives one header line per call, not ended by a NUL. A return value other than the byte count
// would make libcurl stop the transfer, so lines that are passed over still return it in full.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    std::string_view line(data, size * count);
    exchange->lastActivity = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new status line (after a redirect or an interim reply) starts over.
        exchange->response.headers.clear();
        return size * count;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // "Content-Type: text/plain" becomes the name "Content-Type" and the value "text/plain". The
    // blank line that closes the headers has no colon and is passed over.
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    exchange->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return size * count;
}

// Sends the bytes one of three ways: a 2xx download to the sink, a body without a sink to memory
// under the caller's limit, and a download's error body to memory under a fixed limit.
size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* exchange = static_cast<Exchange*>(context);
    size_t bytes = size * count;
    exchange->lastActivity = Clock::now();
    long status = 0;
    // Asked from the handle because response.statusCode is not filled in until the transfer has
    // ended.
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    if (exchange->sink != nullptr && status >= 200 && status <= 299) {
        try {
            exchange->sink->write(data, bytes);
        } catch (...) {
            // An exception must not unwind through libcurl's C code, so it is stored here and
            // perform rethrows it.
            exchange->failure = std::current_exception();
            return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
        }
        return bytes;
    }
    std::string& body = exchange->response.body;
    if (exchange->sink == nullptr) {
        // The body does not grow beyond the limit, so the subtraction cannot wrap. With a limit of
        // 10, 8 bytes held and 5 arriving, 5 > 2: two bytes are kept, the reply is marked too
        // large and the transfer stops.
        if (exchange->maximumBody > 0 && bytes > exchange->maximumBody - body.size()) {
            // A chunked reply tells its length only by ending: stop here.
            body.append(data, exchange->maximumBody - body.size());
            exchange->response.bodyTooLarge = true;
            return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
        }
        body.append(data, bytes);
    } else if (body.size() < kMaxErrorBodyBytes) {
        // Bytes beyond the limit are dropped but still reported as taken, so the transfer runs to
        // its end and the caller gets the status with a shortened error text.
        body.append(data, std::min(bytes, kMaxErrorBodyBytes - body.size()));
    }
    return bytes;
}

// libcurl also calls this while no data moves, which is what lets a cancellation or an idle limit
// end a silent connection. A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, and
// the flag set just before tells perform why.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* exchange = static_cast<Exchange*>(context);
    if (exchange->stop.stop_requested()) {
        exchange->cancelled = true;
        return 1;
    }
    Clock::time_point now = Clock::now();
    // Compares with != and not >, so a counter that starts over counts as activity too.
    if (downloaded != exchange->lastDown || uploaded != exchange->lastUp) {
        exchange->lastDown = downloaded;
        exchange->lastUp = uploaded;
        exchange->lastActivity = now;
        return 0;
    }
    // With an idle limit of 60 s and the last activity at second 10, the first call at or after
    // second 70 ends the transfer.
    if (exchange->idle.count() > 0 && now - exchange->lastActivity >= exchange->idle) {
        exchange->idleExpired = true;
        return 1;
    }
    return 0;
}

// Groups libcurl's codes by what a caller can tell the user: failures before a connection exists
// become cannotConnect, those on an open one connectionLost. Codes not listed, TLS certificate
// errors among them, become other.
HttpTransportError::Kind kindOf(CURLcode code) {
    using Kind = HttpTransportError::Kind;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Kind::timedOut;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Kind::cannotConnect;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return Kind::connectionLost;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Kind::badURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return Kind::tooManyRedirects;
        default:
            return Kind::other;
    }
}

}  // namespace

// The pieces join into a text such as "HTTP timed out: no data for 60000 ms".
HttpTransportError::HttpTransportError(Kind kind, int curlCode, const std::string& detail)
    : std::runtime_error(std::string("HTTP ") + kindName(kind) + ": " + detail),
      kind_(kind),
      curlCode_(curlCode) {}

// Gives a sentence for the user, without the libcurl detail that what() carries. The kind other
// shares the closing text with values outside the enumeration.
std::string HttpTransportError::errorDescription() const {
    switch (kind_) {
        case Kind::timedOut:
            return "The request timed out";
        case Kind::cannotConnect:
            return "Could not connect to the server";
        case Kind::connectionLost:
            return "The network connection was lost";
        case Kind::badURL:
            return "The server address is not valid";
        case Kind::tooManyRedirects:
            return "The server redirected too many times";
        case Kind::other:
            break;
    }
    return "The server could not be reached";
}

// Returns the first match, so a header that occurs several times has to be read from the headers
// list. After a redirect the list holds the last reply's headers, because onHeader clears it at
// each status line.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const HttpHeader& header : headers) {
        if (equalsIgnoringCase(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

// Connections, DNS answers and TLS sessions are shared between the easy
// handles of one session, so paging through a reply reuses one connection.
struct HttpSession::Shared {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own constant.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        share = curl_share_init();
        if (share == nullptr)
            throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // libcurl keeps this address for the lock callbacks, so the object must stay where it is;
        // the session holds it through a unique_ptr.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // The cleanup may still call the lock functions. The mutexes are members and are destroyed
    // after this body, so they still exist then.
    ~Shared() { curl_share_cleanup(share); }

    // The access kind is ignored: a shared read takes the mutex exclusively as well.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[data].unlock();
    }
};

HttpSession::HttpSession(HttpSessionOptions options) : options_(options) {
    // libcurl's global setup has to come before the share handle is created.
    initCurlOnce();
    shared_ = std::make_unique<Shared>();
}

// Defined here, where Shared is a complete type, as the unique_ptr needs in order to delete it.
HttpSession::~HttpSession() = default;

// Built at the first call and kept until the program ends; threads that arrive during the
// construction wait for it. If the construction throws, a later call tries again.
const HttpSession& HttpSession::shared() {
    static const HttpSession session(
        HttpSessionOptions{HttpTimeouts{std::chrono::milliseconds(0), std::chrono::seconds(60),
                                        std::chrono::hours(24 * 7)},
                           true});
    return session;
}

namespace {

// Connections outlive the request in the shared cache: they are opened
// close-on-exec, so no program this one starts holds a connection to the cloud.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
    // The flag is set as the socket is created, which leaves no moment when another thread could
    // start a program that inherits it. A failure returns -1, which libcurl takes as a bad socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs one request and blocks until it ends. A request that cannot be sent throws
// invalid_argument, a file error from the sink is rethrown as it was, and a transport failure
// throws HttpTransportError. A status outside 2xx is an ordinary return. Without a sink the body
// stays in memory.
HttpResponse perform(CURLSH* share, const HttpSessionOptions& options, const HttpRequest& request,
                     FileSink* sink) {
    // A colon in a name would shift the border between name and value: "A:B" with the value "c"
    // would be read as header "A" with the value "B: c".
    for (const HttpHeader& header : request.headers) {
        if (header.name.empty() || hasLineBreak(header.name) || hasLineBreak(header.value) ||
            header.name.find(':') != std::string::npos) {
            throw std::invalid_argument("HTTP header cannot be sent: " + header.name);
        }
    }
    if (hasLineBreak(request.method) || request.method.empty()) {
        throw std::invalid_argument("HTTP method cannot be sent");
    }

    Easy easy(curl_easy_init());
    if (!easy)
        throw std::bad_alloc();
    CURL* handle = easy.get();

    Exchange exchange;
    exchange.easy = handle;
    exchange.sink = sink;
    exchange.idle = options.timeouts.idle;
    // The caller's body limit applies to bodies held in memory; for a download it stays zero,
    // which means none.
    exchange.maximumBody = sink == nullptr ? request.maximumBodyBytes : 0;
    exchange.stop = request.stop;

    // The request's own timeout replaces the session's, and the resource limit caps either one. A
    // total of 0 means unlimited and is replaced by the cap: with a cap of 60 s, both 0 and 90 s
    // become 60 s, while 30 s stays.
    std::chrono::milliseconds total = request.timeout.value_or(options.timeouts.request);
    if (options.timeouts.resource.count() > 0 &&
        (total.count() <= 0 || total > options.timeouts.resource)) {
        total = options.timeouts.resource;
    }

    Slist headers;
    bool hasAccept = false, hasContentType = false;
    for (const HttpHeader& header : request.headers) {
        hasAccept = hasAccept || equalsIgnoringCase(header.name, "Accept");
        hasContentType = hasContentType || equalsIgnoringCase(header.name, "Content-Type");
        // "Name;" is libcurl's spelling of a header with an empty value.
        append(headers,
               header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // A name with a colon and nothing after it tells libcurl to leave out the header it would add
    // itself, here its default Accept and, for a posted body, a form Content-Type. The caller's
    // own headers thus decide.
    if (!hasAccept)
        append(headers, "Accept:");
    if (!hasContentType)
        append(headers, "Content-Type:");
    // Keeps libcurl from announcing a larger body with "Expect: 100-continue" and waiting for the
    // server's reply before sending it.
    append(headers, "Expect:");

    // Starts as zeros, so an empty first character after the transfer means libcurl wrote no text,
    // and the general text for the code is used.
    std::array<char, CURL_ERROR_SIZE> errorText{};
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    // Without these two limits, a URL or a redirect could pick another protocol that libcurl was
    // built with.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not work well with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText.data());
    // libcurl does not copy the list, so headers has to live until the transfer is over.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Progress calls are off by default; without this line onProgress would not run, and neither
    // cancellation nor the idle limit would work.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    if (total.count() > 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(total.count()));
    if (options.timeouts.idle.count() > 0) {
        // Bounds the connection phase by the idle limit in place of libcurl's own default.
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(options.timeouts.idle.count()));
    }
    if (exchange.maximumBody > 0) {
        // A reply that announces a longer body is refused before any of it.
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(exchange.maximumBody));
    }
    if (options.followRedirects) {
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        // One redirect more than this ends in CURLE_TOO_MANY_REDIRECTS, which kindOf maps to
        // tooManyRedirects.
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    }

    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // HEAD needs this option: as a custom method it would change the word sent, but libcurl
        // would still wait for a body.
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") {
            // Replaces the method word alone. Without a body the request otherwise runs like a
            // GET; with one, the POST options below add the body.
            curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.method == "POST" || !request.body.empty()) {
            // The size is given explicitly because the body may contain NUL bytes. A POST gets
            // here even with an empty body, so that it is sent with length 0. libcurl does not
            // copy the bytes, so the request must outlive the transfer.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    CURLcode code = curl_easy_perform(handle);
    // Comes before the code is looked at: libcurl would report just a write error, while the
    // stored exception says what went wrong with the file.
    if (exchange.failure)
        std::rethrow_exception(exchange.failure);
    // An oversized body ends in one of two ways: onBody stopped a reply of unannounced length, or
    // libcurl refused the announced one. Both return a response marked bodyTooLarge instead of
    // throwing.
    if ((code == CURLE_WRITE_ERROR && exchange.response.bodyTooLarge) ||
        (code == CURLE_FILESIZE_EXCEEDED && exchange.maximumBody > 0)) {
        exchange.response.bodyTooLarge = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.response.statusCode);
        return std::move(exchange.response);
    }
    if (code != CURLE_OK) {
        std::string detail = errorText[0] != '\0' ? errorText.data() : curl_easy_strerror(code);
        // An abort from onProgress has two possible reasons, told apart by the flags it set.
        if (code == CURLE_ABORTED_BY_CALLBACK && exchange.cancelled)
            throw HttpTransportError(HttpTransportError::Kind::other, code, "cancelled");
        if (code == CURLE_ABORTED_BY_CALLBACK && exchange.idleExpired) {
            // Reported with libcurl's timeout code and not the abort code, so callers see an idle
            // limit and an overall timeout as the same kind.
            throw HttpTransportError(
                HttpTransportError::Kind::timedOut, CURLE_OPERATION_TIMEDOUT,
                "no data for " + std::to_string(exchange.idle.count()) + " ms");
        }
        throw HttpTransportError(kindOf(code), code, detail);
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &exchange.response.statusCode);
    // The move is needed because a member of a local object would otherwise be copied on return.
    return std::move(exchange.response);
}

}  // namespace

HttpResponse HttpSession::send(const HttpRequest& request) const {
    return perform(shared_->share, options_, request, nullptr);
}

// A reply outside 2xx leaves the destination alone and carries its body in the response. If
// perform throws midway, the sink is destroyed uncommitted.
HttpResponse HttpSession::download(const HttpRequest& request,
                                   const std::filesystem::path& destination) const {
    FileSink sink;
    sink.destination = destination;
    HttpResponse response = perform(shared_->share, options_, request, &sink);
    // Checked here as well as in onBody, because an empty 2xx reply makes no body call; commit
    // then creates the empty file.
    if (response.statusCode >= 200 && response.statusCode <= 299)
        sink.commit();
    return response;
}

}  // namespace tessaline::platform
