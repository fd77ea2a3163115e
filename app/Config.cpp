/*
 * Determines the backend URL and key from an environment lookup with compiled-in values as
 * fallback, and reports which of them are missing. resolve() takes the lookup as a parameter, so
 * it can run without the real environment; process() binds it to getenv and keeps the result. A
 * URL is checked before it is stored, so the other methods only test whether it is present.
 */
#include "app/Config.h"

#include <cstdlib>

#include "platform/text/TextFunctions.h"

namespace tessaline::app {

#ifndef TESSALINE_SUPABASE_URL
#define TESSALINE_SUPABASE_URL ""
#endif
#ifndef TESSALINE_SUPABASE_ANON_KEY
#define TESSALINE_SUPABASE_ANON_KEY ""
#endif

namespace {

constexpr std::string_view kURLVariable = "SUPABASE_URL";
constexpr std::string_view kKeyVariable = "SUPABASE_ANON_KEY";

}  // namespace

// The base class is initialised first and copies the names into its text, so moving them into the
// member afterwards is fine.
ConfigurationError::ConfigurationError(std::string missingVariables)
    : std::runtime_error("ConfigurationError.missingSettings(" + missingVariables + ")"),
      missing_(std::move(missingVariables)) {}

std::string ConfigurationError::errorDescription() const {
    return "Tessaline is not configured: set " + missing_ + " in the environment.";
}

std::optional<std::string> usableBackendURL(std::string_view text) {
    const std::size_t schemeLength = platform::webSchemeLength(text);
    if (schemeLength == 0)
        return std::nullopt;
    // Read as unsigned so that bytes from 0x80 up are not negative and do not fall under the 0x20
    // limit.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#')
            return std::nullopt;
    }
    std::string_view rest = text.substr(schemeLength);
    std::string_view authority = rest.substr(0, rest.find('/'));
    // User information ends at the last "@" and is no host: "user@:8080" leaves ":8080", a port
    // alone, which is refused.
    std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':')
        return std::nullopt;
    std::string url(text);
    // After the scheme, "host/base//" becomes "host/base". The length limit keeps the cut out of
    // the authority.
    while (url.size() > schemeLength + authority.size() && url.back() == '/')
        url.pop_back();
    return url;
}

std::optional<std::string> Config::functionsBaseURL() const {
    if (!supabaseURL)
        return std::nullopt;
    return *supabaseURL + "/functions/v1";
}

std::optional<ConfigurationError> Config::missing() const {
    std::string names;
    if (!supabaseURL)
        names = kURLVariable;
    // The joining word appears only when both are missing: "SUPABASE_URL and SUPABASE_ANON_KEY".
    if (!supabaseAnonKey)
        names += (names.empty() ? "" : " and ") + std::string(kKeyVariable);
    if (names.empty())
        return std::nullopt;
    return ConfigurationError(names);
}

void Config::requireComplete() const {
    if (auto error = missing())
        throw *error;
}

Config Config::resolve(const Environment& environment, std::string_view builtInURL,
                       std::string_view builtInKey) {
    Config config;
    // An unusable URL in the environment counts as none and gives way to the built-in one. The key
    // below is not checked, so its variable wins whenever it is set.
    if (auto value = environment(kURLVariable))
        config.supabaseURL = usableBackendURL(*value);
    if (!config.supabaseURL)
        config.supabaseURL = usableBackendURL(builtInURL);
    if (auto value = environment(kKeyVariable))
        config.supabaseAnonKey = *value;
    else if (!builtInKey.empty())
        config.supabaseAnonKey = std::string(builtInKey);
    return config;
}

const Config& Config::process() {
    // Initialised once, on the first call, even with several threads; later changes to the
    // environment have no effect.
    static const Config config = resolve(
        [](std::string_view name) -> std::optional<std::string> {
            // getenv needs a terminated string, which a string_view does not promise, hence the
            // copy.
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr)
                return std::nullopt;
            return std::string(value);
        },
        TESSALINE_SUPABASE_URL, TESSALINE_SUPABASE_ANON_KEY);
    return config;
}

}  // namespace tessaline::app
