#pragma once

// Strict JSON reading and writing shared by every type with a JSON form.
//
// Reading rules: a required key that is missing or null fails; an optional key
// that is missing or null gives an absent value; a value of the wrong kind
// fails under any key; booleans are only true/false; integers are whole
// numbers within 64 bits. Every failure names the key path that led to it, so
// a bad element deep inside a reply says where it is.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/ErrorDescription.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::platform {

using Json = nlohmann::json;

class DecodingError : public std::runtime_error, public DescribedError {
  public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    DecodingError(Kind kind, std::string path, std::string description);

    Kind kind() const { return kind_; }
    // Keys and indices from the document root, such as "content[3].metadata.due".
    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }

    // Where and what, without the kind's programmer name.
    std::string errorDescription() const override;

  private:
    Kind kind_;
    std::string path_;
    std::string description_;
};

// A value that has no JSON form (a NaN or infinite number).
class EncodingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// How instants appear as JSON text; each reader or writer of the cloud's
// format brings its own rule.
struct DateCoding {
    std::function<std::optional<Instant>(std::string_view)> parse;
    std::function<std::string(Instant)> format;

    // ISO 8601 with or without a fraction; written with three fraction digits.
    static const DateCoding& standard();
};

class ObjectReader;

// One JSON value at a known path.
class ValueReader {
  public:
    ValueReader(const Json& value, std::string path, const DateCoding& dates);
    // Readers and writers keep the date rule by reference: it must outlive them.
    ValueReader(const Json& value, std::string path, DateCoding&& dates) = delete;

    const Json& json() const { return *value_; }
    const std::string& path() const { return path_; }
    const DateCoding& dates() const { return *dates_; }

    std::string asString() const;
    std::int64_t asInt64() const;
    double asDouble() const;
    bool asBool() const;
    Uuid asUuid() const;
    Instant asDate() const;
    ObjectReader asObject() const;
    std::vector<ValueReader> asArray() const;

    template <typename T, typename Decode>
    std::vector<T> asList(Decode decode) const {
        std::vector<T> out;
        for (const ValueReader& element : asArray())
            out.push_back(decode(element));
        return out;
    }

    [[noreturn]] void fail(DecodingError::Kind kind, const std::string& description) const;

  private:
    const Json* value_;
    std::string path_;
    const DateCoding* dates_;
};

// One JSON object; fails with a type mismatch when the value is not an object.
class ObjectReader {
  public:
    explicit ObjectReader(const Json& value, const DateCoding& dates = DateCoding::standard(),
                          std::string path = {});
    ObjectReader(const Json& value, DateCoding&& dates, std::string path = {}) = delete;

    const Json& json() const { return *value_; }
    const std::string& path() const { return path_; }
    const DateCoding& dates() const { return *dates_; }

    // A required key: missing fails with keyNotFound, null with valueNotFound.
    ValueReader required(std::string_view key) const;
    // An optional key: missing or null gives nothing.
    std::optional<ValueReader> optional(std::string_view key) const;
    bool contains(std::string_view key) const;

    std::string string(std::string_view key) const { return required(key).asString(); }
    std::int64_t int64(std::string_view key) const { return required(key).asInt64(); }
    bool boolean(std::string_view key) const { return required(key).asBool(); }
    Uuid uuid(std::string_view key) const { return required(key).asUuid(); }
    Instant date(std::string_view key) const { return required(key).asDate(); }

    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<Uuid> optionalUuid(std::string_view key) const;
    std::optional<Instant> optionalDate(std::string_view key) const;

    // Lists of decoded elements; one bad element fails the whole list.
    template <typename T, typename Decode>
    std::vector<T> list(std::string_view key, Decode decode) const {
        return required(key).template asList<T>(decode);
    }
    template <typename T, typename Decode>
    std::optional<std::vector<T>> optionalList(std::string_view key, Decode decode) const {
        auto value = optional(key);
        if (!value)
            return std::nullopt;
        return value->template asList<T>(decode);
    }
    std::optional<std::vector<std::string>> optionalStringList(std::string_view key) const;

  private:
    std::string childPath(std::string_view key) const;

    const Json* value_;
    std::string path_;
    const DateCoding* dates_;
};

// Builds one JSON object. Absent optionals leave their key out; UUIDs are
// written in upper case; instants by the date rule in use.
class ObjectWriter {
  public:
    explicit ObjectWriter(const DateCoding& dates = DateCoding::standard());
    explicit ObjectWriter(DateCoding&& dates) = delete;

    const DateCoding& dates() const { return *dates_; }

    void set(std::string_view key, const std::string& value);
    void set(std::string_view key, const char* value) { set(key, std::string(value)); }
    void set(std::string_view key, std::int64_t value);
    void set(std::string_view key, bool value);
    void set(std::string_view key, const Uuid& value);
    void set(std::string_view key, Instant value);
    void set(std::string_view key, Json value);
    void set(std::string_view key, const std::vector<std::string>& values);

    template <typename T>
    void set(std::string_view key, const std::optional<T>& value) {
        if (value)
            set(key, *value);
    }

    // A list written element by element, in order.
    template <typename T, typename Encode>
    void setList(std::string_view key, const std::vector<T>& values, Encode encode) {
        Json array = Json::array();
        for (const T& value : values)
            array.push_back(encode(value));
        set(key, std::move(array));
    }
    template <typename T, typename Encode>
    void setList(std::string_view key, const std::optional<std::vector<T>>& values, Encode encode) {
        if (values)
            setList(key, *values, encode);
    }

    Json take() { return std::move(object_); }

  private:
    Json object_ = Json::object();
    const DateCoding* dates_;
};

// Fails with EncodingError when a number anywhere in the value is NaN or
// infinite: such a value has no JSON text.
void requireFinite(const Json& value);

// Compact JSON text; fails with EncodingError instead of writing "null" for a
// non-finite number, and for a string that is not valid UTF-8.
std::string dumpJson(const Json& value);

// Nesting depth of arrays and objects that JSON text may reach. Every walk
// over a value (writing it, converting it) recurses once per level, so deeper
// text from a peer could exhaust the stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses JSON text; malformed text, a number beyond the range of a double and
// nesting beyond kMaxJsonDepth included, fails with a dataCorrupted
// DecodingError.
Json parseJson(std::string_view text);

}  // namespace tessaline::platform
