#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Json.h"

namespace tessaline::api {

// One item of a batch upsert that the service refused.
struct ContentItemError {
    std::optional<std::int64_t> index;
    std::optional<std::string> contentId;
    std::string error;
    std::optional<std::string> message;

    static ContentItemError decode(const platform::ObjectReader& reader);
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson() const;

    friend bool operator==(const ContentItemError&, const ContentItemError&) = default;
};

}  // namespace tessaline::api
