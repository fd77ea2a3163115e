/*
 * Provides key lookup in mappings and equality between values.
 */
#include "platform/yaml/YamlValue.h"

#include <cmath>

namespace tessaline::platform {

const YamlValue* YamlValue::find(std::string_view key) const {
    if (!isMapping()) {
        return nullptr;
    }
    // A linear scan in document order: if a text key is repeated, its first entry wins. Keys of
    // other kinds are passed over.
    for (const auto& [k, v] : asMapping()) {
        if (k.isText() && k.asText() == key) {
            return &v;
        }
    }
    return nullptr;
}

bool YamlValue::operator==(const YamlValue& other) const {
    if (kind() == Kind::floating && other.kind() == Kind::floating) {
        double a = asDouble();
        double b = other.asDouble();
        return a == b || (std::isnan(a) && std::isnan(b));
    }
    // Sequences and mappings compare their elements through this operator again, so nested NaNs
    // match too. Different kinds are unequal: integer 1 is not floating 1.0.
    return storage_ == other.storage_;
}

}  // namespace tessaline::platform
