#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/AnyCodableValue.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// One new item handed to createContent.
struct NewContentCreateItem {
    std::string spaceType;
    platform::Uuid spaceId;
    std::string typeKey;
    std::string title;
    std::optional<std::string> status;
    std::optional<std::string> priority;
    std::optional<platform::Uuid> assignedTo;
    std::optional<std::string> body;
    std::optional<Metadata> metadata;
    std::optional<platform::Instant> dueDate;
    std::optional<std::string> groupKey;
    // Sent as the request's idempotency key.
    platform::Uuid idempotencyKey;
    // The workspace file the item comes from; never sent.
    std::string localPath;

    friend bool operator==(const NewContentCreateItem&, const NewContentCreateItem&) = default;
};

// The cloud's answer for one created item.
struct ContentCreateResult {
    platform::Uuid id;
    std::string contentId;
    std::optional<std::string> slug;
    std::int64_t version;

    friend bool operator==(const ContentCreateResult&, const ContentCreateResult&) = default;
};

}  // namespace tessaline::core
