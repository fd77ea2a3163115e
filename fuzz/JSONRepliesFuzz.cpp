#include <chrono>
#include <string>
#include <string_view>

#include "api/APIDateCoding.h"
#include "api/APIErrorResponse.h"
#include "core/model/ContentItem.h"
#include "core/model/SyncStateResponse.h"
#include "fuzz/FuzzEntries.h"
#include "platform/json/Json.h"

namespace tessaline::fuzz {

namespace {

// Decodes as APIClient::decodeReply does. A body the decoder cannot use must
// fail with DecodingError and nothing else; one it accepts must encode again,
// since the client stores and re-sends what it decoded.
template <typename T, typename Encode>
void decodeReply(std::string_view body, Encode encode) {
    try {
        T value =
            T::decode(platform::ObjectReader(platform::parseJson(body), api::apiDateCoding()));
        platform::Json written = encode(value);
        std::string text = platform::dumpJson(written);
        // What was written reads back as the same value: written again, it is
        // the same text.
        try {
            T again = T::decode(platform::ObjectReader(written, api::apiDateCoding()));
            expect(platform::dumpJson(encode(again)) == text,
                   "a decoded reply, written and read again, changed");
        } catch (const platform::DecodingError&) {
            fail("a decoded reply, written, no longer decodes");
        }
    } catch (const platform::DecodingError&) {
    }
}

void readDate(std::string_view text) {
    std::optional<platform::Instant> date = api::parseDate(text);
    if (!date)
        return;
    // A date the client accepted is written back in whole seconds and reads
    // back as the same second.
    std::string written = api::formatRequestDate(*date);
    std::optional<platform::Instant> again = api::parseDate(written);
    expect(again.has_value(), "a written date does not read back");
    expect(*again == std::chrono::floor<std::chrono::seconds>(*date),
           "a written date reads back as another second");
}

}  // namespace

int jsonRepliesEntry(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            decodeReply<core::SyncStateResponse>(rest, [](const core::SyncStateResponse& value) {
                return value.toJson(api::apiDateCoding());
            });
            break;
        case 1:
            decodeReply<core::ContentItem>(rest, [](const core::ContentItem& value) {
                return value.toJson(api::apiDateCoding());
            });
            break;
        case 2:
            decodeReply<api::APIErrorResponse>(
                rest, [](const api::APIErrorResponse& value) { return value.toJson(); });
            break;
        default:
            readDate(rest);
            break;
    }
    return 0;
}

}  // namespace tessaline::fuzz
