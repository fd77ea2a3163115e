#pragma once

// What a tessaline:// URL asks for. The host is compared as written: a
// general URL class would lower-case it, and "SYNC" is no request of ours.

#include <string>
#include <string_view>

namespace tessaline::app {

class URLSchemeHandler {
  public:
    struct Action {
        enum class Kind { authCallback, openContent, triggerSync, unknown };
        Kind kind = Kind::unknown;
        // authCallback: the whole URL unchanged; openContent: the content id.
        std::string value;

        friend bool operator==(const Action&, const Action&) = default;
    };

    // Pure; never fails; callable from any thread.
    static Action parse(std::string_view url);
};

}  // namespace tessaline::app
