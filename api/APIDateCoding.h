#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"
#include "platform/time/Instant.h"

namespace tessaline::api {

// Reads a date of a cloud reply. Tried in order: an internet date-time with a
// fraction, one without; then, in UTC, "yyyy-MM-dd HH:mm:ss" with a "+hhmm"
// offset, the same with a fraction, both again with a "+hh:mm" offset,
// "yyyy-MM-dd'T'HH:mm:ss" with a "+hhmm" offset, without and with a fraction,
// and a bare "yyyy-MM-dd" (midnight UTC). A fraction has 1 to 9 digits, as
// many as the cloud's clock gives; those past microseconds are dropped.
std::optional<platform::Instant> parseDate(std::string_view text);

// A request date: UTC, whole seconds, "Z" (2024-05-01T12:00:00Z).
std::string formatRequestDate(platform::Instant instant);

// The date rule of every body the client reads and writes.
const platform::DateCoding& apiDateCoding();

}  // namespace tessaline::api
