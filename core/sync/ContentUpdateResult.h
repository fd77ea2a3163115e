#pragma once

#include <cstdint>

#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// The cloud's answer for one updated item: the version it now holds.
struct ContentUpdateResult {
    platform::Uuid id;
    std::int64_t version;

    friend bool operator==(const ContentUpdateResult&, const ContentUpdateResult&) = default;
};

}  // namespace tessaline::core
