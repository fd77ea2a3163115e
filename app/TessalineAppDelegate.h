#pragma once

// Where URLs sent to the program enter: its own arguments at start and those a
// second start forwards over the instance channel. It holds the URL handler
// from construction, so a URL that arrives before the tray was ever shown (a
// sign-in callback among them) is still handled. Main thread.

#include <functional>
#include <string>
#include <vector>

#include "platform/log/Log.h"

namespace tessaline::app {

// The URL as it may be printed: the value of a "code" query item is cut to
// its first 10 characters and "...", everything else stays.
std::string printableURL(const std::string& url);

class TessalineAppDelegate {
  public:
    using URLHandler = std::function<void(const std::string& url)>;

    // `print` carries the "[TVX-AppDelegate] " prefix; `restore` asks for the
    // session restore (which runs once however often it is asked for).
    TessalineAppDelegate(URLHandler handleURL, std::function<void()> restore,
                         platform::Logger print);

    void applicationDidFinishLaunching();
    // One delivery: printed together, then handled in the given order.
    void openURLs(const std::vector<std::string>& urls);

  private:
    URLHandler handleURL_;
    std::function<void()> restore_;
    platform::Logger print_;
};

}  // namespace tessaline::app
