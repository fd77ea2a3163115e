#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// One name=value pair of a URL query; a missing value writes the bare name.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// Percent-encodes every byte but the RFC 3986 unreserved characters, so a
// name or value holding "&", "=", "+" or "#" stays one item.
std::string percentEncodeComponent(std::string_view text);

// Decodes %XX escapes; "+" stays "+". Malformed escapes are kept as they are.
std::string percentDecode(std::string_view text);

// Items in the given order, joined by "&"; empty for no items.
std::string encodeQuery(const std::vector<QueryItem>& items);

// Splits "a=1&b&c=%20" back into items, decoding names and values.
std::vector<QueryItem> decodeQuery(std::string_view query);

// Appends a relative path to a base URL with exactly one "/" between them.
// A "/" inside the path separates segments; every other byte outside the
// unreserved set is percent-encoded.
std::string appendPath(std::string_view baseURL, std::string_view path);

// True for an absolute http or https URL with a host that libcurl can send to.
bool isValidHTTPURL(const std::string& url);

}  // namespace tessaline::platform
