/*
 * Encodes and decodes URL text byte by byte, and leaves the parsing of whole URLs to libcurl.
 * Query and path building share one unreserved set and one escape writer, differing only in that a
 * path keeps its "/". Decoding a query splits it on the raw separators first and unescapes the
 * pieces afterwards, which lets an escaped "&" or "=" come back as data.
 */
#include "platform/http/URLEncoding.h"

#include <curl/curl.h>

#include <memory>

namespace tessaline::platform {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale, and bytes of 0x80 and above
// fall outside them, so UTF-8 text is escaped byte by byte.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Takes an unsigned byte because a negative char would index outside the table. "/" is 0x2F,
// giving digits 2 and 15, hence "%2F".
void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentEncodeComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "a%2" the "%" is at 1 and 1 + 2 is not below 3,
        // so it is copied as it stands. Decoded output is never scanned again, so "%2541" becomes
        // "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string encodeQuery(const std::vector<QueryItem>& items) {
    std::string out;
    for (const QueryItem& item : items) {
        if (!out.empty())
            out += '&';
        out += percentEncodeComponent(item.name);
        // An empty value still writes its "=", which keeps it distinct from an absent one when
        // decoded.
        if (item.value) {
            out += '=';
            out += percentEncodeComponent(*item.value);
        }
    }
    return out;
}

std::vector<QueryItem> decodeQuery(std::string_view query) {
    std::vector<QueryItem> items;
    if (query.empty())
        return items;
    std::size_t start = 0;
    // With <=, a trailing "&" yields a last empty item: "a&" gives "a" and "". The same rule would
    // turn an empty query into one item, hence the early return above.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        std::string_view pair = query.substr(start, end - start);
        // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c".
        std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            items.push_back({percentDecode(pair), std::nullopt});
        } else {
            items.push_back(
                {percentDecode(pair.substr(0, equals)), percentDecode(pair.substr(equals + 1))});
        }
        start = end + 1;
    }
    return items;
}

// The base is copied unescaped apart from its trailing slashes, while the path is taken as plain
// text: "%20" in it becomes "%2520". An empty path leaves the base ending in "/".
std::string appendPath(std::string_view baseURL, std::string_view path) {
    std::string out(baseURL);
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    out += '/';
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || c == '/') {
            out += ch;
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

bool isValidHTTPURL(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return false;
    // The view points into curl's string, so the comparison must come before curl_free.
    std::string_view name(scheme);
    bool http = name == "http" || name == "https";
    curl_free(scheme);
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return false;
    bool hasHost = host[0] != '\0';
    curl_free(host);
    return http && hasHost;
}

}  // namespace tessaline::platform
