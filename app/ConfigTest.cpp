/*
 * Checks how Config::resolve combines an environment lookup with two built-in values, and what the
 * resulting Config reports. The first test walks a table whose lookup answers nullopt for a name
 * absent from the row's map, so an unset variable and one set to an empty string stay distinct.
 * URL and key are expected to resolve independently of each other. The second test covers joining
 * the functions path onto the resolved URL.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/Config.h"

namespace tessaline::app {
namespace {

// Inputs come first, then the expected results. A nullopt in `url` or `key` means no usable value
// was found, and `missing` then holds the variable names as one joined string.
struct ConfigCase {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* builtInURL;
    const char* builtInKey;
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::optional<std::string> missing;
};

TEST(Config, TakesTheEnvironmentThenTheBuiltInValuesAndNamesWhatIsMissing) {
    // The two values fall back by different rules. An empty or unparsable environment URL gives
    // way to the built-in one, but an empty environment key is taken as it is and counts as
    // present. An empty built-in string counts as absent for both.
    const std::vector<ConfigCase> cases = {
        {"environment wins",
         {{"SUPABASE_URL", "https://env.example"}, {"SUPABASE_ANON_KEY", "k1"}},
         "https://built.example",
         "k2",
         "https://env.example",
         "k1",
         std::nullopt},
        {"built-in when unset",
         {},
         "https://built.example",
         "k2",
         "https://built.example",
         "k2",
         std::nullopt},
        {"empty environment URL falls through",
         {{"SUPABASE_URL", ""}},
         "https://built.example",
         "k",
         "https://built.example",
         "k",
         std::nullopt},
        {"unparsable environment URL falls through",
         {{"SUPABASE_URL", "not a url"}},
         "https://built.example",
         "k",
         "https://built.example",
         "k",
         std::nullopt},
        {"empty environment key is taken",
         {{"SUPABASE_ANON_KEY", ""}},
         "https://b.example",
         "k",
         "https://b.example",
         "",
         std::nullopt},
        {"nothing anywhere",
         {},
         "",
         "",
         std::nullopt,
         std::nullopt,
         "SUPABASE_URL and SUPABASE_ANON_KEY"},
        {"only the key missing",
         {{"SUPABASE_URL", "http://127.0.0.1:8080"}},
         "",
         "",
         "http://127.0.0.1:8080",
         std::nullopt,
         "SUPABASE_ANON_KEY"},
        {"relative URL is no URL",
         {{"SUPABASE_URL", "/functions"}},
         "",
         "k",
         std::nullopt,
         "k",
         "SUPABASE_URL"},
        {"other scheme is no URL",
         {{"SUPABASE_URL", "ftp://host.example"}},
         "",
         "k",
         std::nullopt,
         "k",
         "SUPABASE_URL"},
        {"no host is no URL",
         {{"SUPABASE_URL", "https:///path"}},
         "",
         "k",
         std::nullopt,
         "k",
         "SUPABASE_URL"},
        {"trailing slashes dropped",
         {{"SUPABASE_URL", "https://h.example/base//"}},
         "",
         "k",
         "https://h.example/base",
         "k",
         std::nullopt},
        {"query refused",
         {{"SUPABASE_URL", "https://h.example/?a=1"}},
         "",
         "k",
         std::nullopt,
         "k",
         "SUPABASE_URL"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        Config config = Config::resolve(
            [&](std::string_view name) -> std::optional<std::string> {
                // The map's default comparator has no string_view lookup, so the name is copied
                // into a string.
                auto found = c.environment.find(std::string(name));
                if (found == c.environment.end())
                    return std::nullopt;
                return found->second;
            },
            c.builtInURL, c.builtInKey);
        EXPECT_EQ(config.supabaseURL, c.url);
        EXPECT_EQ(config.supabaseAnonKey, c.key);
        auto missing = config.missing();
        EXPECT_EQ(missing.has_value(), c.missing.has_value());
        // EXPECT_EQ above does not stop the test, so both optionals are tested before they are
        // dereferenced.
        if (missing && c.missing) {
            EXPECT_EQ(missing->missingVariables(), *c.missing);
            EXPECT_NE(missing->errorDescription().find(*c.missing), std::string::npos);
            EXPECT_THROW(config.requireComplete(), ConfigurationError);
        }
    }
}

TEST(Config, FunctionsURLIsAppendedWithOneSlash) {
    // Zero, one and three trailing slashes must all give the same result.
    for (const char* url : {"https://h.example", "https://h.example/", "https://h.example///"}) {
        Config config = Config::resolve(
            [&](std::string_view name) -> std::optional<std::string> {
                // The explicit optional is needed because a bare `const char*` and nullopt have no
                // common type.
                return name == "SUPABASE_URL" ? std::optional<std::string>(url) : std::nullopt;
            },
            "", "key");
        EXPECT_EQ(config.functionsBaseURL(), "https://h.example/functions/v1") << url;
    }
    // Without a URL the answer is nullopt, not a bare path.
    EXPECT_EQ(Config{}.functionsBaseURL(), std::nullopt);
}

}  // namespace
}  // namespace tessaline::app
