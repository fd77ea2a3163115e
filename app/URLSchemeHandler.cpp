/*
 * Turns a URL into an action by cutting it into host and path, then matching the host exactly.
 * Whatever does not match yields the default action, of kind unknown with an empty value.
 */
#include "app/URLSchemeHandler.h"

#include <optional>

#include "platform/http/URLEncoding.h"

namespace tessaline::app {
namespace {

// Both are views into the caller's URL and are valid only as long as its text.
struct Parts {
    std::string_view host;
    std::string_view path;
};

// Splits "tessaline://host/path?query#fragment"; nothing when the scheme is
// not exactly ours.
std::optional<Parts> split(std::string_view url) {
    constexpr std::string_view kScheme = "tessaline:";
    if (url.substr(0, kScheme.size()) != kScheme)
        return std::nullopt;
    std::string_view rest = url.substr(kScheme.size());
    // Cut first, so a '/', '@' or ':' in the query or fragment cannot shift the host or path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    Parts parts;
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // User info and port are dropped: "u@sync:80" leaves the host "sync".
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::size_t colon = authority.find(':');
        parts.host = authority.substr(0, colon);
    } else {
        parts.path = rest;
    }
    return parts;
}

}  // namespace

URLSchemeHandler::Action URLSchemeHandler::parse(std::string_view url) {
    auto parts = split(url);
    if (!parts)
        return {};
    // Decoded after the split, so an encoded slash cannot move the end of the host.
    std::string path = platform::percentDecode(parts->path);
    if (parts->host == "auth") {
        if (path == "/callback")
            return {Action::Kind::authCallback, std::string(url)};
        return {};
    }
    if (parts->host == "sync")
        return {Action::Kind::triggerSync, {}};
    if (parts->host == "open") {
        std::size_t first = path.find_first_not_of('/');
        if (first == std::string::npos)
            return {};
        // Only outer slashes go: in "//a/b//" first is 2 and last is 4, giving "a/b".
        std::size_t last = path.find_last_not_of('/');
        return {Action::Kind::openContent, path.substr(first, last - first + 1)};
    }
    return {};
}

}  // namespace tessaline::app
