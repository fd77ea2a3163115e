/*
 * Feeds the parser a table of URLs and compares both the kind and the value of each result, so an
 * unknown URL must also come back with an empty value.
 */
#include <gtest/gtest.h>

#include "app/URLSchemeHandler.h"

namespace tessaline::app {
namespace {

using Kind = URLSchemeHandler::Action::Kind;

TEST(URLSchemeHandler, ParsesTheFourActionsExactlyAsWritten) {
    struct Case {
        const char* url;
        Kind kind;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"tessaline://auth/callback?code=abc&state=x", Kind::authCallback,
         "tessaline://auth/callback?code=abc&state=x"},
        {"tessaline://auth/callback", Kind::authCallback, "tessaline://auth/callback"},
        {"tessaline://auth/callback/", Kind::unknown, ""},
        {"tessaline://auth", Kind::unknown, ""},
        {"tessaline://auth/Callback", Kind::unknown, ""},
        {"tessaline://sync", Kind::triggerSync, ""},
        {"tessaline://sync/anything?x=1#f", Kind::triggerSync, ""},
        {"tessaline://SYNC", Kind::unknown, ""},
        {"Tessaline://sync", Kind::unknown, ""},
        {"https://sync", Kind::unknown, ""},
        {"tessaline:sync", Kind::unknown, ""},
        {"tessaline:///sync", Kind::unknown, ""},
        {"tessaline://open/TSK-GRO-000001", Kind::openContent, "TSK-GRO-000001"},
        {"tessaline://open//a/b//", Kind::openContent, "a/b"},
        {"tessaline://open/TSK%2D1%20x", Kind::openContent, "TSK-1 x"},
        {"tessaline://open/TSK-1?view=full", Kind::openContent, "TSK-1"},
        {"tessaline://open///", Kind::unknown, ""},
        {"tessaline://open", Kind::unknown, ""},
        {"tessaline://other/x", Kind::unknown, ""},
        {"", Kind::unknown, ""},
    };
    for (const auto& c : cases) {
        auto action = URLSchemeHandler::parse(c.url);
        // The URL is added to the message because the loop's checks share one line.
        EXPECT_EQ(action.kind, c.kind) << c.url;
        EXPECT_EQ(action.value, c.value) << c.url;
    }
}

}  // namespace
}  // namespace tessaline::app
