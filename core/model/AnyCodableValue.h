#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/Json.h"

namespace tessaline::core {

// One JSON value whose shape the cloud does not fix (item metadata, registry
// schemas, error payloads). It keeps the JSON kind it was read with.
class AnyCodableValue {
  public:
    using Array = std::vector<AnyCodableValue>;
    using Object = std::map<std::string, AnyCodableValue>;

    // Case numbers feed the hash; the order is part of the value's identity.
    enum class Kind {
        string = 0,
        int64 = 1,
        double_ = 2,
        boolean = 3,
        null = 4,
        array = 5,
        object = 6
    };

    AnyCodableValue() : value_(nullptr) {}
    AnyCodableValue(std::nullptr_t) : value_(nullptr) {}
    AnyCodableValue(std::string value) : value_(std::move(value)) {}
    AnyCodableValue(const char* value) : value_(std::string(value)) {}
    AnyCodableValue(std::int64_t value) : value_(value) {}
    AnyCodableValue(int value) : value_(static_cast<std::int64_t>(value)) {}
    AnyCodableValue(double value) : value_(value) {}
    AnyCodableValue(bool value) : value_(value) {}
    AnyCodableValue(Array value) : value_(std::move(value)) {}
    AnyCodableValue(Object value) : value_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isString() const { return kind() == Kind::string; }
    bool isNull() const { return kind() == Kind::null; }
    bool isObject() const { return kind() == Kind::object; }

    // Payload access; calling the wrong one throws std::bad_variant_access.
    const std::string& asString() const { return std::get<std::string>(value_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(value_); }
    double asDouble() const { return std::get<double>(value_); }
    bool asBool() const { return std::get<bool>(value_); }
    const Array& asArray() const { return std::get<Array>(value_); }
    const Object& asObject() const { return std::get<Object>(value_); }

    // Reads any JSON value. Integers within 64 signed bits become int; other
    // numbers (fractions, integers beyond that range) become double.
    static AnyCodableValue decode(const platform::ValueReader& reader);
    static AnyCodableValue fromJson(const platform::Json& json);
    // Fails with platform::EncodingError for NaN or infinity: JSON cannot hold them.
    platform::Json toJson() const;

    // Same case and equal payloads; texts and object keys compare under
    // canonical Unicode equivalence; doubles numerically (NaN equals nothing).
    friend bool operator==(const AnyCodableValue& a, const AnyCodableValue& b);
    std::size_t hash() const;

  private:
    std::variant<std::string, std::int64_t, double, bool, std::nullptr_t, Array, Object> value_;
};

using Metadata = std::map<std::string, AnyCodableValue>;

Metadata decodeMetadata(const platform::ValueReader& reader);
platform::Json encodeMetadata(const Metadata& metadata);

}  // namespace tessaline::core

template <>
struct std::hash<tessaline::core::AnyCodableValue> {
    std::size_t operator()(const tessaline::core::AnyCodableValue& value) const noexcept {
        return value.hash();
    }
};

namespace tessaline::core {

// Free values under optional keys: a missing key or JSON null gives nothing
// (never a null value).
std::optional<AnyCodableValue> optionalAny(const platform::ObjectReader& reader,
                                           std::string_view key);
std::optional<Metadata> optionalMetadata(const platform::ObjectReader& reader,
                                         std::string_view key);

}  // namespace tessaline::core
