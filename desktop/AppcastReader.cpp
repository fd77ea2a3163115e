/*
 * Fetches an RSS feed and picks the highest version above the program's own. check sends one
 * request and turns transport failures, replies outside 2xx and oversized bodies into
 * AppcastError, then newestUpdate parses the body and orders the items through compareVersions.
 * The release link is only trimmed on the way, so a caller that wants to open it has to ask
 * isReleasePageAddress first.
 */
#include "desktop/AppcastReader.h"

#include <charconv>
#include <pugixml.hpp>
#include <vector>

#include "platform/text/TextFunctions.h"

namespace tessaline::desktop {
namespace {

// Cuts at each dot and accepts a piece only if from_chars consumes all of it: "1.10" gives 1 and
// 10, while "1..2", "1.", "v1" and a number too large for unsigned long give nothing.
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view text) {
    std::vector<unsigned long> numbers;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        unsigned long number = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size())
            return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos)
            return numbers;
        text.remove_prefix(dot + 1);
    }
}

// Text made only of blanks gives an empty view, which versionNumbers then rejects.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool isReleasePageAddress(std::string_view link) {
    const std::size_t schemeLength = platform::webSchemeLength(link);
    if (schemeLength == 0)
        return false;
    const std::string_view rest = link.substr(schemeLength);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
        return false;
    // Read as unsigned, so bytes from 0x80 up are not negative and do not fall under the control
    // character limit.
    for (unsigned char c : link) {
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto left = versionNumbers(a);
    auto right = versionNumbers(b);
    if (!left || !right)
        return std::nullopt;
    // The shorter version is filled up with zeros: "1.4" against "1.4.1" compares 0 with 1 and
    // gives -1. Parts compare as numbers, so "1.10" is above "1.9".
    std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        unsigned long x = i < left->size() ? (*left)[i] : 0;
        unsigned long y = i < right->size() ? (*right)[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<AppcastItem> newestUpdate(std::string_view feed, std::string_view programVersion) {
    pugi::xml_document document;
    // The default options leave document type declarations unread, so no
    // entity of the feed is ever expanded or fetched.
    pugi::xml_parse_result parsed = document.load_buffer(feed.data(), feed.size());
    if (!parsed)
        throw AppcastError(std::string("update feed is not valid XML: ") + parsed.description());
    // Missing elements give null nodes with no children, so well-formed XML of another kind ends
    // in the error about a feed without versions.
    pugi::xml_node channel = document.child("rss").child("channel");
    bool usable = false;
    std::optional<AppcastItem> newest;
    for (pugi::xml_node item : channel.children("item")) {
        std::string version(trimmed(item.child("version").text().get()));
        auto againstProgram = compareVersions(version, programVersion);
        if (!againstProgram)
            continue;
        // Set before the comparison with the program, so a feed of older items means no update
        // rather than an error.
        usable = true;
        if (*againstProgram <= 0)
            continue;
        // Strictly greater, so the first of several items with equal versions is kept.
        if (!newest || compareVersions(version, newest->displayVersion) > 0)
            newest = AppcastItem{version, std::string(trimmed(item.child("link").text().get()))};
    }
    if (!usable)
        throw AppcastError("update feed holds no item with a version");
    return newest;
}

AppcastReader::AppcastReader(std::string feedURL, std::string programVersion)
    : feedURL_(std::move(feedURL)),
      programVersion_(std::move(programVersion)),
      session_(platform::HttpSessionOptions{
          .timeouts = {.request = std::chrono::seconds(60), .idle = std::chrono::seconds(30)},
          .followRedirects = false}) {}

std::optional<AppcastItem> AppcastReader::check(std::stop_token stop) const {
    platform::HttpResponse response;
    try {
        response = session_.send(platform::HttpRequest{.method = "GET",
                                                       .url = feedURL_,
                                                       .maximumBodyBytes = kMaximumFeedBytes,
                                                       .stop = std::move(stop)});
    } catch (const platform::HttpTransportError& error) {
        throw AppcastError(std::string("update feed unreachable: ") + error.what());
    }
    // Redirects are not followed, so a 3xx reply ends here too.
    if (response.statusCode < 200 || response.statusCode > 299)
        throw AppcastError("update feed answered HTTP " + std::to_string(response.statusCode));
    // Tested before parsing, so an oversized feed is reported by its size and not as broken XML.
    if (response.bodyTooLarge)
        throw AppcastError("update feed is larger than 1 MiB");
    return newestUpdate(response.body, programVersion_);
}

}  // namespace tessaline::desktop
