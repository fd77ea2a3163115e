/*
 * Turns parsed JSON into a value tree and back, and gives such trees an equality and a hash that
 * agree with each other. Reading goes through decode into the recursive convert, which carries the
 * nesting depth and a chain of path steps for error messages; the metadata and optional-key
 * readers use the same route. Writing recurses through toJson. Equality and hashing both treat
 * canonically equivalent texts as one text and 0.0 and -0.0 as one number, so a change to what
 * counts as equal has to be made in operator== and hashInto together.
 */
#include "core/model/AnyCodableValue.h"

#include <cstring>
#include <limits>

#include "platform/text/Unicode.h"

namespace tessaline::core {
namespace {

using platform::Json;

// 64-bit FNV-1a over the bytes fed to it; a copy continues from the same state.
struct Hasher {
    std::uint64_t state = 0xcbf29ce484222325ULL;

    void feed(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state ^= bytes[i];
            state *= 0x100000001b3ULL;
        }
    }
    void feed(std::uint64_t value) { feed(&value, sizeof value); }
    // The length goes in first so that neighbouring texts cannot run together: "ab" then "c" feeds
    // different bytes from "a" then "bc".
    void feed(const std::string& text) {
        feed(static_cast<std::uint64_t>(text.size()));
        feed(text.data(), text.size());
    }
};

// Object keys under canonical equivalence. Of two keys that differ only in
// their Unicode form (possible in JSON text), the first in byte order stands
// for both, in equality and in hashing alike.
std::map<std::string, const AnyCodableValue*> normalizedEntries(
    const AnyCodableValue::Object& object) {
    // Holds borrowed pointers into the object, which must outlive the result.
    std::map<std::string, const AnyCodableValue*> out;
    // The object iterates in byte order and emplace leaves an existing key alone, so the first key
    // wins. A key starting with plain "e" (0x65) plus a combining accent comes before its
    // precomposed form (0xC3), and its value is the one kept.
    for (const auto& [key, value] : object)
        out.emplace(platform::toNFC(key), &value);
    return out;
}

void hashInto(const AnyCodableValue& value, Hasher& hasher) {
    // An empty array and an empty object both feed a single zero after this, so the kind number is
    // what tells them apart.
    hasher.feed(static_cast<std::uint64_t>(value.kind()));
    switch (value.kind()) {
        case AnyCodableValue::Kind::string:
            hasher.feed(platform::toNFC(value.asString()));
            break;
        case AnyCodableValue::Kind::int64:
            hasher.feed(static_cast<std::uint64_t>(value.asInt()));
            break;
        case AnyCodableValue::Kind::double_: {
            double number = value.asDouble();
            if (number == 0.0)
                number = 0.0;  // -0.0 equals 0.0, so it must hash alike
            std::uint64_t bits = 0;
            // Hashes the bit pattern, since a cast to an integer would drop the fraction and make
            // 1.25 and 1.5 hash alike.
            std::memcpy(&bits, &number, sizeof bits);
            hasher.feed(bits);
            break;
        }
        case AnyCodableValue::Kind::boolean:
            hasher.feed(value.asBool() ? 1U : 0U);
            break;
        case AnyCodableValue::Kind::null:
            break;
        case AnyCodableValue::Kind::array:
            // The element count marks where a nested array ends. Without it [[1],2] and [[1,2]]
            // would feed the same sequence: array, array, 1, 2.
            hasher.feed(static_cast<std::uint64_t>(value.asArray().size()));
            for (const auto& element : value.asArray())
                hashInto(element, hasher);
            break;
        case AnyCodableValue::Kind::object: {
            // Entry order carries no meaning: hash entries apart and combine
            // them with an order-free operation.
            std::uint64_t combined = 0;
            for (const auto& [key, entry] : normalizedEntries(value.asObject())) {
                // Each entry starts from a copy of the state reached so far and hashes its key and
                // value together, so swapping the values of two keys changes the result. Keys are
                // unique after normalizing, so no entry is XORed in twice and cancels itself.
                Hasher entryHasher = hasher;
                entryHasher.feed(key);
                hashInto(*entry, entryHasher);
                combined ^= entryHasher.state;
            }
            hasher.feed(combined);
            break;
        }
    }
}

}  // namespace

namespace {

// Where a nested value sits, kept as a chain of stack frames so that the key
// path text is only built when a value fails to read.
struct PathStep {
    // Points into the caller's stack frame, so a step is valid only while the convert call it was
    // passed to is running.
    const PathStep* parent;
    std::string_view key;
    std::size_t index;
    bool isIndex;

    // Recurses to the root and appends on the way back: a root "metadata", then index 0, then key
    // "x" gives "metadata[0].x".
    std::string text() const {
        std::string prefix = parent ? parent->text() : std::string();
        if (isIndex)
            return prefix + "[" + std::to_string(index) + "]";
        if (key.empty() && !parent)
            return prefix;
        return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
    }
};

// Arrays and objects may nest as deep as the JSON reader allows and no deeper,
// so that the recursive walks over a value (writing, hashing, comparing) stay
// within the stack.
void requireNestable(const PathStep& step, int depth) {
    // The outermost container has depth 0, so exactly the limit's number of nested containers
    // passes. With a limit of 2, [[1]] is read at depths 0 and 1, while [[[1]]] fails at depth 2.
    // Scalars are not checked, as they do not recurse.
    if (depth >= platform::kMaxJsonDepth) {
        throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, step.text(),
                                      "Cannot decode AnyCodableValue: nested more than " +
                                          std::to_string(platform::kMaxJsonDepth) + " levels deep");
    }
}

AnyCodableValue convert(const Json& json, const PathStep& step, int depth) {
    switch (json.type()) {
        case Json::value_t::null:
            return AnyCodableValue(nullptr);
        case Json::value_t::boolean:
            return AnyCodableValue(json.get<bool>());
        case Json::value_t::number_integer:
            return AnyCodableValue(json.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            // Beyond the signed range the number is kept as a double.
            auto value = json.get<std::uint64_t>();
            // Compared as unsigned, before the cast to signed: 9223372036854775807 stays an
            // integer, and one more becomes the double 9223372036854775808.0. Larger values may be
            // rounded to the nearest double.
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return AnyCodableValue(static_cast<std::int64_t>(value));
            }
            return AnyCodableValue(static_cast<double>(value));
        }
        case Json::value_t::number_float:
            return AnyCodableValue(json.get<double>());
        case Json::value_t::string:
            return AnyCodableValue(json.get_ref<const std::string&>());
        case Json::value_t::array: {
            // Checked before any child is visited, so the recursion stops at the limit however
            // deep the input goes on.
            requireNestable(step, depth);
            AnyCodableValue::Array array;
            array.reserve(json.size());
            for (std::size_t i = 0; i < json.size(); ++i) {
                array.push_back(convert(json[i], PathStep{&step, {}, i, true}, depth + 1));
            }
            return AnyCodableValue(std::move(array));
        }
        case Json::value_t::object: {
            requireNestable(step, depth);
            AnyCodableValue::Object object;
            for (const auto& [key, value] : json.items()) {
                // The temporary step lives until the whole expression ends, which covers the
                // nested call that points back to it.
                object.emplace(key, convert(value, PathStep{&step, key, 0, false}, depth + 1));
            }
            return AnyCodableValue(std::move(object));
        }
        default:
            throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted, step.text(),
                                          "Cannot decode AnyCodableValue");
    }
}

}  // namespace

// The reader's own path becomes the root step, so an error names the place in the enclosing
// document. Depth, in contrast, counts from this value and not from the document's root.
AnyCodableValue AnyCodableValue::decode(const platform::ValueReader& reader) {
    return convert(reader.json(), PathStep{nullptr, reader.path(), 0, false}, 0);
}

AnyCodableValue AnyCodableValue::fromJson(const Json& json) {
    return decode(platform::ValueReader(json, "", platform::DateCoding::standard()));
}

Json AnyCodableValue::toJson() const {
    switch (kind()) {
        case Kind::string:
            return asString();
        case Kind::int64:
            return asInt();
        case Kind::double_: {
            Json number = asDouble();
            // A Json number can hold NaN or infinity and would be written out as null, so the
            // check comes before the number leaves here.
            platform::requireFinite(number);
            return number;
        }
        case Kind::boolean:
            return asBool();
        case Kind::null:
            return nullptr;
        case Kind::array: {
            // Created explicitly as an array so that an empty one is written as [] and not as
            // null; the object case below does the same for {}.
            Json array = Json::array();
            for (const auto& element : asArray())
                array.push_back(element.toJson());
            return array;
        }
        case Kind::object: {
            Json object = Json::object();
            for (const auto& [key, value] : asObject())
                object[key] = value.toJson();
            return object;
        }
    }
    return nullptr;
}

bool operator==(const AnyCodableValue& a, const AnyCodableValue& b) {
    // Integer 1 and double 1.0 differ here already. The payload getters below also rely on both
    // sides having the same kind.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        case AnyCodableValue::Kind::string:
            return platform::canonicallyEqual(a.asString(), b.asString());
        case AnyCodableValue::Kind::int64:
            return a.asInt() == b.asInt();
        case AnyCodableValue::Kind::double_:
            return a.asDouble() == b.asDouble();
        case AnyCodableValue::Kind::boolean:
            return a.asBool() == b.asBool();
        case AnyCodableValue::Kind::null:
            return true;
        case AnyCodableValue::Kind::array:
            return a.asArray() == b.asArray();
        case AnyCodableValue::Kind::object: {
            // Raw entry counts must match first, so an object holding both Unicode forms of a key
            // never equals one holding a single form, even when their normalized entries agree.
            // Such a pair may still share a hash, which hashing permits.
            if (a.asObject().size() != b.asObject().size())
                return false;
            auto left = normalizedEntries(a.asObject());
            auto right = normalizedEntries(b.asObject());
            if (left.size() != right.size())
                return false;
            // Both maps have unique keys and the same size, so finding each left key on the right
            // proves that the key sets are equal.
            for (const auto& [key, value] : left) {
                auto it = right.find(key);
                if (it == right.end() || !(*value == *it->second))
                    return false;
            }
            return true;
        }
    }
    return false;
}

std::size_t AnyCodableValue::hash() const {
    Hasher hasher;
    hashInto(*this, hasher);
    return static_cast<std::size_t>(hasher.state);
}

Metadata decodeMetadata(const platform::ValueReader& reader) {
    auto decoded = AnyCodableValue::decode(reader);
    // The whole value is decoded before its kind is checked, so an array nested too deeply reports
    // the depth error and not the type mismatch.
    if (!decoded.isObject()) {
        reader.fail(platform::DecodingError::Kind::typeMismatch,
                    "Expected an object of metadata values.");
    }
    return decoded.asObject();
}

platform::Json encodeMetadata(const Metadata& metadata) {
    return AnyCodableValue(metadata).toJson();
}

}  // namespace tessaline::core

namespace tessaline::core {

std::optional<AnyCodableValue> optionalAny(const platform::ObjectReader& reader,
                                           std::string_view key) {
    auto value = reader.optional(key);
    if (!value)
        return std::nullopt;
    return AnyCodableValue::decode(*value);
}

std::optional<Metadata> optionalMetadata(const platform::ObjectReader& reader,
                                         std::string_view key) {
    // Only a missing key or null gives nothing; a value of another kind, such as an array, fails
    // in decodeMetadata and is not skipped.
    auto value = reader.optional(key);
    if (!value)
        return std::nullopt;
    return decodeMetadata(*value);
}

}  // namespace tessaline::core
