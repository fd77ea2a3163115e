/*
 * Cuts secrets out of text before it is printed, in two ways. In a URL or query, each value is
 * judged by its parameter name and replaced where it stands. In free text such as a reply body,
 * the secrets are first gathered from its JSON, callers may add their own, and hideSecrets then
 * replaces them wherever they occur. Both ways use the same name tests: isSecretName decides
 * whether a value is hidden, isRefreshName whether even its first 10 characters are withheld.
 */
#include "desktop/Redaction.h"

#include <algorithm>

#include "platform/http/URLEncoding.h"
#include "platform/json/Json.h"

namespace tessaline::desktop {
namespace {

// Matches anywhere in the name, so "provider_refresh_token" counts as well.
bool isRefreshName(std::string_view name) {
    return name.find("refresh") != std::string_view::npos;
}

Secret secretFor(std::string_view name, std::string value) {
    return {std::move(value), !isRefreshName(name)};
}

// Takes a string under a secret name and searches anything else further, so an object under a key
// like "token" still yields the secrets inside it.
void collectJSON(const platform::Json& value, std::vector<Secret>& secrets) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (member.is_string() && isSecretName(key))
                secrets.push_back(secretFor(key, member.get<std::string>()));
            else
                collectJSON(member, secrets);
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            collectJSON(element, secrets);
    }
}

}  // namespace

std::string firstCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so a two-byte "é"
    // counts as one character.
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(text.substr(0, at));
}

std::string shortToken(std::string_view token) {
    return firstCharacters(token, 10) + "...";
}

bool isSecretName(std::string_view name) {
    return name == "code" || name == "auth_code" || name.ends_with("token") || name == "apikey";
}

std::string hideSecrets(std::string text, std::vector<Secret> secrets) {
    // Longest first, so a secret that contains another is hidden whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
    for (const Secret& secret : secrets) {
        // An empty value would match at every position, and the loop below would never end.
        if (secret.value.empty())
            continue;
        std::string shown = secret.showPrefix ? shortToken(secret.value) : "...";
        // The search goes on behind the inserted text: the shown prefix of a short secret still
        // contains that secret, and finding it again would loop forever.
        for (std::size_t at = text.find(secret.value); at != std::string::npos;
             at = text.find(secret.value, at + shown.size())) {
            text.replace(at, secret.value.size(), shown);
        }
    }
    return text;
}

std::vector<Secret> secretsInJSON(std::string_view body) {
    std::vector<Secret> secrets;
    try {
        collectJSON(platform::parseJson(body), secrets);
    } catch (const std::exception&) {
        // Not JSON: only the secrets the caller knows of are hidden.
    }
    return secrets;
}

std::string redactedValue(std::string_view name, std::string_view value) {
    if (!isSecretName(name))
        return std::string(value);
    return isRefreshName(name) ? "..." : shortToken(value);
}

std::string redactedQuery(std::string_view query) {
    std::string out;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = std::min(query.find('&', start), query.size());
        std::string_view raw = query.substr(start, end - start);
        std::size_t equals = raw.find('=');
        if (equals == std::string_view::npos) {
            out += raw;
        } else {
            // The name is decoded only to be judged, so "cod%65" is recognised as "code" yet
            // printed as it came.
            std::string name = platform::percentDecode(raw.substr(0, equals));
            out += raw.substr(0, equals + 1);
            if (isSecretName(name))
                out += redactedValue(name, platform::percentDecode(raw.substr(equals + 1)));
            else
                out += raw.substr(equals + 1);
        }
        if (end == query.size())
            break;
        out += '&';
        start = end + 1;
    }
    return out;
}

std::string redactedURL(std::string_view url) {
    // The fragment is split off first, so a "?" inside it does not start a query.
    std::size_t hash = url.find('#');
    std::string_view beforeFragment = url.substr(0, hash);
    std::size_t question = beforeFragment.find('?');
    std::string out(beforeFragment.substr(0, question));
    if (question != std::string_view::npos) {
        out += '?';
        out += redactedQuery(beforeFragment.substr(question + 1));
    }
    if (hash != std::string_view::npos) {
        out += '#';
        out += redactedQuery(url.substr(hash + 1));
    }
    return out;
}

}  // namespace tessaline::desktop
