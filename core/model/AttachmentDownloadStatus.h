#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/Json.h"

namespace tessaline::core {

// Download state of a locally tracked attachment; stored and shown by name.
enum class AttachmentDownloadStatus { pending, downloaded, uploading, complete, failed, queued };

std::string toString(AttachmentDownloadStatus status);
// Exact, case-sensitive match of one of the six names; anything else gives nothing.
std::optional<AttachmentDownloadStatus> attachmentDownloadStatusFromString(std::string_view text);

// Reads a JSON string holding one of the six names; anything else fails.
AttachmentDownloadStatus decodeStatus(const platform::ValueReader& value);

}  // namespace tessaline::core
