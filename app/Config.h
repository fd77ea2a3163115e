#pragma once

// The two settings that connect the program to its backend: the base URL and
// the anonymous API key. Each comes from the environment variable of its name,
// else from the value compiled in at build time (TESSALINE_SUPABASE_URL,
// TESSALINE_SUPABASE_ANON_KEY), which a source checkout leaves empty.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error/ErrorDescription.h"

namespace tessaline::app {

// A setting that neither source supplied. Nothing may reach the network then:
// a request to a made-up host would only hide the cause.
class ConfigurationError : public std::runtime_error, public platform::DescribedError {
  public:
    explicit ConfigurationError(std::string missingVariables);
    const std::string& missingVariables() const { return missing_; }
    std::string errorDescription() const override;

  private:
    std::string missing_;
};

struct Config {
    // Without a trailing "/"; absent when no source gives an absolute http or
    // https URL with a host.
    std::optional<std::string> supabaseURL;
    // Absent only when the environment does not hold the variable and nothing
    // was compiled in; an empty environment value is taken as it is.
    std::optional<std::string> supabaseAnonKey;

    // The backend URL followed by "/functions/v1".
    std::optional<std::string> functionsBaseURL() const;

    // Throws ConfigurationError naming the missing variables, if any.
    void requireComplete() const;
    std::optional<ConfigurationError> missing() const;

    using Environment = std::function<std::optional<std::string>(std::string_view name)>;
    static Config resolve(const Environment& environment, std::string_view builtInURL,
                          std::string_view builtInKey);
    // The process's own settings: the real environment and the compiled-in
    // values, read once.
    static const Config& process();
};

// The URL with its trailing slashes removed when it is an absolute http or
// https URL with a host and nothing that would break appending a path (a
// query, a fragment, blanks or control characters); otherwise nothing.
std::optional<std::string> usableBackendURL(std::string_view text);

}  // namespace tessaline::app
