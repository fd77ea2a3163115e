#pragma once

// Our update feed reader: an RSS 2.0 feed whose <item>s carry a <version>
// (dotted numbers, the display version) and a <link> (the release page).

#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/HttpSession.h"

namespace tessaline::desktop {

struct AppcastItem {
    std::string displayVersion;
    std::string releasePage;

    friend bool operator==(const AppcastItem&, const AppcastItem&) = default;
};

// A check that came to no answer: no reply, a refused one, or a feed that
// cannot be read.
class AppcastError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    std::string errorDescription() const { return what(); }
};

// Whether a feed's release link may be handed to the desktop to open: an
// absolute http or https address with a host and no blank or control
// character. Any other scheme could make the desktop run or open something
// on the member's computer.
bool isReleasePageAddress(std::string_view link);

// Orders dotted version numbers ("1.4" equals "1.4.0"); absent when either is
// not made of decimal numbers separated by single dots.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The item with the highest version above `programVersion`, or none. Items
// without a readable version are passed over; a feed with no such item at all
// is an error. Throws AppcastError.
std::optional<AppcastItem> newestUpdate(std::string_view feed, std::string_view programVersion);

class AppcastReader {
  public:
    static constexpr std::size_t kMaximumFeedBytes = 1024 * 1024;

    AppcastReader(std::string feedURL, std::string programVersion);

    // Fetches the feed, and nothing else; a fetch asked to stop ends early.
    // Throws AppcastError.
    std::optional<AppcastItem> check(std::stop_token stop = {}) const;

    const std::string& feedURL() const { return feedURL_; }

  private:
    std::string feedURL_;
    std::string programVersion_;
    platform::HttpSession session_;
};

}  // namespace tessaline::desktop
