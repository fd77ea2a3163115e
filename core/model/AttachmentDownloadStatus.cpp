/*
 * Converts download states to and from their names through one shared table, so both directions
 * stay in step. Decoding reads a JSON string, looks it up and fails with the offending text when
 * no name matches.
 */
#include "core/model/AttachmentDownloadStatus.h"

#include <array>
#include <utility>

namespace tessaline::core {
namespace {

// A new state needs its own row and a larger array size here.
constexpr std::array<std::pair<AttachmentDownloadStatus, std::string_view>, 6> kNames{{
    {AttachmentDownloadStatus::pending, "pending"},
    {AttachmentDownloadStatus::downloaded, "downloaded"},
    {AttachmentDownloadStatus::uploading, "uploading"},
    {AttachmentDownloadStatus::complete, "complete"},
    {AttachmentDownloadStatus::failed, "failed"},
    {AttachmentDownloadStatus::queued, "queued"},
}};

}  // namespace

std::string toString(AttachmentDownloadStatus status) {
    for (const auto& [value, name] : kNames) {
        if (value == status)
            return std::string(name);
    }
    // Reached only for a value without a row in the table.
    return "pending";
}

std::optional<AttachmentDownloadStatus> attachmentDownloadStatusFromString(std::string_view text) {
    for (const auto& [value, name] : kNames) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

AttachmentDownloadStatus decodeStatus(const platform::ValueReader& value) {
    auto text = value.asString();
    auto status = attachmentDownloadStatusFromString(text);
    // The result is dereferenced below, so this relies on fail throwing and not returning.
    if (!status) {
        value.fail(platform::DecodingError::Kind::dataCorrupted,
                   "Cannot initialize AttachmentDownloadStatus from invalid String value " + text);
    }
    return *status;
}

}  // namespace tessaline::core
