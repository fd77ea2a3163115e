/*
 * Converts one refused upsert item from and to JSON, with toJson wrapping encode, which writes
 * into a writer the caller supplies.
 */
#include "api/ContentItemError.h"

namespace tessaline::api {

ContentItemError ContentItemError::decode(const platform::ObjectReader& reader) {
    // Only error is required; an entry without it fails the decoding of the whole upsert reply.
    return ContentItemError{
        reader.optionalInt64("index"),
        reader.optionalString("content_id"),
        reader.string("error"),
        reader.optionalString("message"),
    };
}

void ContentItemError::encode(platform::ObjectWriter& writer) const {
    writer.set("index", index);
    writer.set("content_id", contentId);
    writer.set("error", error);
    writer.set("message", message);
}

platform::Json ContentItemError::toJson() const {
    platform::ObjectWriter writer;
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::api
