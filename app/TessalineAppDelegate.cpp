/*
 * Logs the URLs delivered to the program and hands each one on unchanged; only the logged text has
 * its code shortened. A delivery is logged as one list first, then each URL is logged again just
 * before its handler call.
 */
#include "app/TessalineAppDelegate.h"

#include <algorithm>
#include <utility>

namespace tessaline::app {

std::string printableURL(const std::string& url) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos)
        return url;
    // The query ends at the first '#' after the '?', or at the end of the text, as npos is larger
    // than any size.
    const std::size_t end = std::min(url.find('#', query), url.size());
    std::string out = url.substr(0, query + 1);
    std::size_t start = query + 1;
    // With start equal to end the last item is empty, as after a trailing '&', and adds nothing.
    while (start <= end) {
        std::size_t next = std::min(url.find('&', start), end);
        std::string item = url.substr(start, next - start);
        if (item.starts_with("code=") && item.size() > 5)
            item = "code=" + item.substr(5, 10) + "...";
        out += item;
        if (next < end)
            out += '&';
        start = next + 1;
    }
    return out + url.substr(end);
}

TessalineAppDelegate::TessalineAppDelegate(URLHandler handleURL, std::function<void()> restore,
                                           platform::Logger print)
    : handleURL_(std::move(handleURL)), restore_(std::move(restore)), print_(std::move(print)) {}

void TessalineAppDelegate::applicationDidFinishLaunching() {
    print_("applicationDidFinishLaunching \u2014 triggering session restore");
    if (restore_)
        restore_();
}

void TessalineAppDelegate::openURLs(const std::vector<std::string>& urls) {
    std::string list = "[";
    for (std::size_t i = 0; i < urls.size(); ++i)
        list += (i == 0 ? "\"" : ", \"") + printableURL(urls[i]) + "\"";
    print_("Received URLs: " + list + "]");
    for (const std::string& url : urls) {
        print_("Forwarding to appState: " + printableURL(url));
        // Calling an empty std::function throws, so without a handler the URL is only logged.
        if (handleURL_)
            handleURL_(url);
    }
}

}  // namespace tessaline::app
