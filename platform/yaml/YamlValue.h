#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/time/Instant.h"

namespace tessaline::platform {

// One untyped value of a loaded YAML document.
class YamlValue {
  public:
    enum class Kind { null, boolean, integer, floating, text, timestamp, merge, sequence, mapping };

    struct Null {
        bool operator==(const Null&) const = default;
    };
    // The merge key "<<". Merges are not performed; the key stays a key of its own.
    struct Merge {
        bool operator==(const Merge&) const = default;
    };
    using Sequence = std::vector<YamlValue>;
    // Entries in document order; keys are untyped values like any other.
    using Mapping = std::vector<std::pair<YamlValue, YamlValue>>;

    YamlValue() = default;
    static YamlValue null() { return YamlValue(); }
    static YamlValue boolean(bool value) { return YamlValue(Storage(value)); }
    static YamlValue integer(std::int64_t value) { return YamlValue(Storage(value)); }
    static YamlValue floating(double value) { return YamlValue(Storage(value)); }
    static YamlValue text(std::string value) { return YamlValue(Storage(std::move(value))); }
    static YamlValue timestamp(Instant value) { return YamlValue(Storage(value)); }
    static YamlValue merge() { return YamlValue(Storage(Merge{})); }
    static YamlValue sequence(Sequence items) { return YamlValue(Storage(std::move(items))); }
    static YamlValue mapping(Mapping entries) { return YamlValue(Storage(std::move(entries))); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isText() const { return kind() == Kind::text; }
    bool isMapping() const { return kind() == Kind::mapping; }
    bool isSequence() const { return kind() == Kind::sequence; }

    // Each accessor requires its kind (std::bad_variant_access otherwise).
    bool asBool() const { return std::get<bool>(storage_); }
    std::int64_t asInt() const { return std::get<std::int64_t>(storage_); }
    double asDouble() const { return std::get<double>(storage_); }
    const std::string& asText() const { return std::get<std::string>(storage_); }
    Instant asTimestamp() const { return std::get<Instant>(storage_); }
    const Sequence& asSequence() const { return std::get<Sequence>(storage_); }
    const Mapping& asMapping() const { return std::get<Mapping>(storage_); }
    std::string& asText() { return std::get<std::string>(storage_); }
    Sequence& asSequence() { return std::get<Sequence>(storage_); }
    Mapping& asMapping() { return std::get<Mapping>(storage_); }

    // The value under a text key of a mapping, or nullptr.
    const YamlValue* find(std::string_view key) const;

    // Structural equality; floating NaN equals NaN so a loaded document equals itself.
    bool operator==(const YamlValue& other) const;

  private:
    // Order matches Kind.
    using Storage = std::variant<Null, bool, std::int64_t, double, std::string, Instant, Merge,
                                 Sequence, Mapping>;
    explicit YamlValue(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};

}  // namespace tessaline::platform
