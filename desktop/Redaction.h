#pragma once

// What the sign-in components may print of a secret: the first 10 characters
// of a code or access token and "...", nothing of a refresh token or the
// anonymous key.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::desktop {

// The first 10 characters and "...".
std::string shortToken(std::string_view token);

// The first `count` characters of a UTF-8 text (never a split character).
std::string firstCharacters(std::string_view text, std::size_t count);

// A text to print with every occurrence of the given values hidden.
struct Secret {
    std::string value;
    // Shown as its first 10 characters and "..."; otherwise as "..." alone.
    bool showPrefix = true;
};
std::string hideSecrets(std::string text, std::vector<Secret> secrets);

// The secrets a JSON reply body carries: the values of "code", "auth_code",
// "apikey" and of every key ending in "token", wherever they nest (refresh
// tokens hidden whole). Nothing for a body that is not JSON.
std::vector<Secret> secretsInJSON(std::string_view body);

// True for a query or JSON name whose value must not be printed whole.
bool isSecretName(std::string_view name);

// A value as it may be printed under that name.
std::string redactedValue(std::string_view name, std::string_view value);

// A query ("a=1&code=...") or a URL or request target with the secret values
// of its query and fragment cut, each in its place; everything else as given.
std::string redactedQuery(std::string_view query);
std::string redactedURL(std::string_view url);

}  // namespace tessaline::desktop
