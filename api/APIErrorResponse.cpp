/*
 * Reads the service's error body into optional fields and writes it back under the same snake_case
 * keys, with toJson wrapping encode for callers that want a whole value.
 */
#include "api/APIErrorResponse.h"

namespace tessaline::api {

APIErrorResponse APIErrorResponse::decode(const platform::ObjectReader& reader) {
    // Values are matched to fields by position, so this order must follow the struct's
    // declaration.
    return APIErrorResponse{
        reader.optionalString("error"),
        reader.optionalString("message"),
        reader.optionalInt64("current_version"),
        core::optionalAny(reader, "current_content"),
        reader.optionalString("required_version"),
    };
}

void APIErrorResponse::encode(platform::ObjectWriter& writer) const {
    writer.set("error", error);
    writer.set("message", message);
    writer.set("current_version", currentVersion);
    if (currentContent)
        writer.set("current_content", currentContent->toJson());
    writer.set("required_version", requiredVersion);
}

platform::Json APIErrorResponse::toJson() const {
    platform::ObjectWriter writer;
    encode(writer);
    return writer.take();
}

}  // namespace tessaline::api
