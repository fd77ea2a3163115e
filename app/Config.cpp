#include "app/Config.h"

#include <cstdlib>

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

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

}  // namespace

ConfigurationError::ConfigurationError(std::string missingVariables)
    : std::runtime_error("ConfigurationError.missingSettings(" + missingVariables + ")"),
      missing_(std::move(missingVariables)) {}

std::string ConfigurationError::errorDescription() const {
    return "Tessaline is not configured: set " + missing_ + " in the environment.";
}

std::optional<std::string> usableBackendURL(std::string_view text) {
    std::size_t schemeLength = 0;
    if (startsWithNoCase(text, "https://"))
        schemeLength = 8;
    else if (startsWithNoCase(text, "http://"))
        schemeLength = 7;
    else
        return std::nullopt;
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '?' || c == '#')
            return std::nullopt;
    }
    std::string_view rest = text.substr(schemeLength);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':')
        return std::nullopt;
    std::string url(text);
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
    static const Config config = resolve(
        [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr)
                return std::nullopt;
            return std::string(value);
        },
        TESSALINE_SUPABASE_URL, TESSALINE_SUPABASE_ANON_KEY);
    return config;
}

}  // namespace tessaline::app
