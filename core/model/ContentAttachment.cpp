/*
 * Maps the description of an attachment, not its bytes, to and from a JSON object. decode and
 * encode hold the key names, while fromJson and toJson supply the reader or writer with its date
 * coding.
 */
#include "core/model/ContentAttachment.h"

namespace tessaline::core {

ContentAttachment ContentAttachment::decode(const platform::ObjectReader& reader) {
    // filename and storage_path are neighbouring strings, so exchanging them would compile and put
    // each value in the other's field.
    return ContentAttachment{
        reader.uuid("id"),
        reader.uuid("content_item_id"),
        reader.string("filename"),
        reader.string("storage_path"),
        reader.optionalString("mime_type"),
        reader.optionalInt64("size_bytes"),
    };
}

ContentAttachment ContentAttachment::fromJson(const platform::Json& json,
                                              const platform::DateCoding& dates) {
    return decode(platform::ObjectReader(json, dates));
}

void ContentAttachment::encode(platform::ObjectWriter& writer) const {
    writer.set("id", id);
    writer.set("content_item_id", contentItemId);
    writer.set("filename", filename);
    writer.set("storage_path", storagePath);
    // Without a type or size the key is left out; null is not written.
    writer.set("mime_type", mimeType);
    writer.set("size_bytes", sizeBytes);
}

platform::Json ContentAttachment::toJson(const platform::DateCoding& dates) const {
    platform::ObjectWriter writer(dates);
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::core
