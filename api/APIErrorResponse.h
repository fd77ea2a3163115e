/*
 * Declares the error body as optional fields throughout, so a reply may carry just those that fit
 * its status.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/AnyCodableValue.h"
#include "platform/json/Json.h"

namespace tessaline::api {

// The JSON body the service sends with an unsuccessful status.
struct APIErrorResponse {
    std::optional<std::string> error;
    std::optional<std::string> message;
    // For a 409 reply this ends up as APIError::currentVersion().
    std::optional<std::int64_t> currentVersion;
    std::optional<core::AnyCodableValue> currentContent;
    std::optional<std::string> requiredVersion;

    static APIErrorResponse decode(const platform::ObjectReader& reader);
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson() const;
};

}  // namespace tessaline::api
