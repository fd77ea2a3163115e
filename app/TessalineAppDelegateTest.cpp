/*
 * Checks the delegate's log lines against a capturing sink and the URL shortening on its own. The
 * delegate is built with a handler that records what it gets, so logged and handled forms can be
 * compared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/TessalineAppDelegate.h"

namespace tessaline::app {
namespace {

TEST(TessalineAppDelegateTest, PrintsOneDeliveryTogetherWithCodesCutThenHandlesInOrder) {
    auto printed = std::make_shared<platform::CaptureLogSink>();
    std::vector<std::string> handled;
    // The restore callback is left empty because this test only delivers URLs.
    TessalineAppDelegate delegate([&](const std::string& url) { handled.push_back(url); }, {},
                                  platform::Logger().to(printed, {.prefix = "[TVX-AppDelegate] "}));
    // The code is the second query item and 16 characters long, so the log must keep state=s1 and
    // cut the code to 0123456789.
    const std::string callback = "tessaline://auth/callback?state=s1&code=0123456789abcdefXYZ";
    delegate.openURLs({callback, "tessaline://sync"});

    EXPECT_EQ(printed->lines(),
              (std::vector<std::string>{
                  "[TVX-AppDelegate] Received URLs: [\"tessaline://auth/callback?state=s1&"
                  "code=0123456789...\", \"tessaline://sync\"]",
                  "[TVX-AppDelegate] Forwarding to appState: "
                  "tessaline://auth/callback?state=s1&code=0123456789...",
                  "[TVX-AppDelegate] Forwarding to appState: tessaline://sync"}));
    // The handler gets the whole code: only the printed form is cut.
    EXPECT_EQ(handled, (std::vector<std::string>{callback, "tessaline://sync"}));
}

TEST(TessalineAppDelegateTest, CutsOnlyTheCodeItem) {
    // Covers a long code, a short one that still gets the dots, and a code in the fragment, which
    // stays. "encode=" contains "code=" but does not start with it, and an empty code gets no
    // dots.
    const std::pair<const char*, const char*> cases[] = {
        {"tessaline://auth/callback?code=abcdefghijklmnop",
         "tessaline://auth/callback?code=abcdefghij..."},
        {"tessaline://auth/callback?code=short&x=1#code=frag12345678",
         "tessaline://auth/callback?code=short...&x=1#code=frag12345678"},
        {"tessaline://auth/callback?encode=abcdefghijklmnop",
         "tessaline://auth/callback?encode=abcdefghijklmnop"},
        {"tessaline://open/TSK-1", "tessaline://open/TSK-1"},
        {"tessaline://auth/callback?code=", "tessaline://auth/callback?code="},
    };
    for (const auto& [url, printed] : cases)
        EXPECT_EQ(printableURL(url), printed) << url;
}

}  // namespace
}  // namespace tessaline::app
