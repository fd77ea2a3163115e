/*
 * Validates UTF-8 and compares texts by their composed form, with utf8proc doing the composition.
 * ASCII takes shortcuts throughout, since it is valid and already composed.
 */
#include "platform/text/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "platform/text/Utf8.h"

namespace tessaline::platform {

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        text.remove_prefix(asciiPrefixLength(text));  // ASCII needs no decoding
        if (text.empty())
            break;
        Utf8Char c = decodeUtf8(text);
        if (c.broken)
            return false;
        text.remove_prefix(c.length);
    }
    return true;
}

std::string toNFC(std::string_view text) {
    if (isAscii(text))
        return std::string(text);  // ASCII is always in NFC
    utf8proc_uint8_t* composed = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // A negative length is utf8proc's error code, as for invalid UTF-8; the input then goes back
    // as it came.
    if (length < 0)
        return std::string(text);
    // utf8proc allocates the result with malloc, so it must be released with free, even if
    // building the string throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
    return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // Two ASCII texts are their own NFC, so differing bytes already prove them unequal.
    if (isAscii(a) && isAscii(b))
        return false;
    return toNFC(a) == toNFC(b);
}

}  // namespace tessaline::platform
