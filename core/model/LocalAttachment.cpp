/*
 * Converts the local attachment record to and from JSON, and builds a fresh one from a cloud
 * attachment. fromJson wraps the value in a reader for decode; toJson lets encode fill a writer
 * and then takes the result. decode and encode must agree on key names, because one reads back
 * what the other wrote.
 */
#include "core/model/LocalAttachment.h"

namespace tessaline::core {

LocalAttachment LocalAttachment::decode(const platform::ObjectReader& reader) {
    // Values reach the fields by position, so this list follows the declaration order; swapping
    // filename and storage_path would still compile.
    return LocalAttachment{
        reader.uuid("id"),
        reader.uuid("content_item_id"),
        reader.string("filename"),
        reader.string("storage_path"),
        reader.optionalString("mime_type"),
        reader.optionalInt64("size_bytes"),
        reader.optionalString("local_filename"),
        decodeStatus(reader.required("download_status")),
        reader.optionalDate("last_accessed_at"),
        reader.date("synced_at"),
    };
}

LocalAttachment LocalAttachment::fromJson(const platform::Json& json,
                                          const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void LocalAttachment::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    writer.set("content_item_id", contentItemId);
    writer.set("filename", filename);
    writer.set("storage_path", storagePath);
    writer.set("mime_type", mimeType);
    writer.set("size_bytes", sizeBytes);
    writer.set("local_filename", localFilename);
    // Written as text, so decodeStatus has to accept each word toString gives or a saved record
    // could not be read back.
    writer.set("download_status", toString(downloadStatus));
    writer.set("last_accessed_at", lastAccessedAt);
    writer.set("synced_at", syncedAt);
}

platform::Json LocalAttachment::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

LocalAttachment LocalAttachment::fromContentAttachment(const ContentAttachment& attachment,
                                                       platform::Instant syncedAt) {
    // The first nullopt is localFilename, the second lastAccessedAt: no local copy exists yet, so
    // it has neither a name nor a use.
    return LocalAttachment{
        attachment.id,       attachment.contentItemId,
        attachment.filename, attachment.storagePath,
        attachment.mimeType, attachment.sizeBytes,
        std::nullopt,        AttachmentDownloadStatus::pending,
        std::nullopt,        syncedAt,
    };
}

}  // namespace tessaline::core
