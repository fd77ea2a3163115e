/*
 * Converts between JSON text and typed values, and reports where a bad value sits. Text enters
 * through parseJson, which bounds its nesting before nlohmann::json parses it. An ObjectReader
 * over the result yields a ValueReader for a key, whose conversions check the stored kind and
 * throw a DecodingError with the path built up on the way down. Readers hold pointers to the value
 * and the date rule, so both must outlive them. In the other direction an ObjectWriter fills an
 * object that dumpJson turns into text, with requireFinite guarding the numbers.
 */
#include "platform/json/Json.h"

#include <cmath>
#include <limits>

namespace tessaline::platform {
namespace {

const char* kindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound:
            return "keyNotFound";
        case DecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case DecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case DecodingError::Kind::dataCorrupted:
            return "dataCorrupted";
    }
    // Reached just for a value outside the enumerators; with no default case, a compiler can warn
    // when a new kind lacks a name.
    return "decodingError";
}

// Words the found kind for type mismatch messages. The three number storage forms share one
// phrase, since JSON text has a single number type.
std::string describeKind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "an unsupported value";
    }
}

}  // namespace

// The runtime_error base is built first, while path and description still hold their text; the
// members then move from them. For a missing key "id", what() begins with: keyNotFound at "id".
DecodingError::DecodingError(Kind kind, std::string path, std::string description)
    : std::runtime_error(std::string(kindName(kind)) + " at \"" + path + "\": " + description),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)) {}

std::string DecodingError::errorDescription() const {
    // An empty path means the document as a whole, so the text drops the location instead of
    // showing empty quotes.
    if (path_.empty())
        return "Invalid data: " + description_;
    return "Invalid data at \"" + path_ + "\": " + description_;
}

const DateCoding& DateCoding::standard() {
    // Built once, on first use, and kept until the program ends, so readers and writers can hold
    // its address as their default rule.
    static const DateCoding coding{
        [](std::string_view text) { return parseISO8601(text, FractionRule::optional); },
        [](Instant instant) { return formatISO8601(instant, FractionDigits::three); },
    };
    return coding;
}

// ---- ValueReader ----

ValueReader::ValueReader(const Json& value, std::string path, const DateCoding& dates)
    : value_(&value), path_(std::move(path)), dates_(&dates) {}

// Does not return, so callers may use a value right after the check that calls it, as asUuid()
// does with *uuid.
void ValueReader::fail(DecodingError::Kind kind, const std::string& description) const {
    throw DecodingError(kind, path_, description);
}

std::string ValueReader::asString() const {
    if (!value_->is_string()) {
        fail(DecodingError::Kind::typeMismatch,
             "Expected a string but found " + describeKind(*value_) + " instead.");
    }
    return value_->get<std::string>();
}

// Picks by how the number is stored. One that is fractional or too large breaks out of the switch
// to the dataCorrupted failure at the end, while other kinds fail as typeMismatch in the default
// case.
std::int64_t ValueReader::asInt64() const {
    switch (value_->type()) {
        case Json::value_t::number_integer:
            return value_->get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            // The parser stores non-negative integers as unsigned, so even 3 comes this way.
            // 9223372036854775807 still fits; 9223372036854775808 is one too many.
            auto value = value_->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(value);
            }
            break;
        }
        case Json::value_t::number_float: {
            // A whole number written with a fraction or exponent (3.0, 1e2) is
            // still a whole number.
            double value = value_->get<double>();
            // The lower bound is inclusive because -2^63 is an int64 value; the upper is strict
            // because 2^63 is not, and casting it would be undefined behaviour. 3.5 fails the
            // trunc test.
            if (std::isfinite(value) && std::trunc(value) == value && value >= -0x1p63 &&
                value < 0x1p63) {
                return static_cast<std::int64_t>(value);
            }
            break;
        }
        default:
            fail(DecodingError::Kind::typeMismatch,
                 "Expected a whole number but found " + describeKind(*value_) + " instead.");
    }
    fail(DecodingError::Kind::dataCorrupted,
         "Parsed JSON number <" + value_->dump() + "> does not fit in a 64-bit integer.");
}

double ValueReader::asDouble() const {
    if (!value_->is_number()) {
        fail(DecodingError::Kind::typeMismatch,
             "Expected a number but found " + describeKind(*value_) + " instead.");
    }
    // Integers are accepted too; beyond 2^53 the conversion may round.
    return value_->get<double>();
}

bool ValueReader::asBool() const {
    if (!value_->is_boolean()) {
        fail(DecodingError::Kind::typeMismatch,
             "Expected a boolean but found " + describeKind(*value_) + " instead.");
    }
    return value_->get<bool>();
}

Uuid ValueReader::asUuid() const {
    auto text = asString();
    // A non-string has already failed in asString() as typeMismatch; text that does not parse is
    // dataCorrupted.
    auto uuid = Uuid::parse(text);
    if (!uuid)
        fail(DecodingError::Kind::dataCorrupted,
             "Attempted to decode UUID from invalid UUID string.");
    return *uuid;
}

Instant ValueReader::asDate() const {
    auto text = asString();
    auto instant = dates_->parse(text);
    if (!instant)
        fail(DecodingError::Kind::dataCorrupted, "Cannot parse date: " + text);
    return *instant;
}

ObjectReader ValueReader::asObject() const {
    return ObjectReader(*value_, *dates_, path_);
}

std::vector<ValueReader> ValueReader::asArray() const {
    if (!value_->is_array()) {
        fail(DecodingError::Kind::typeMismatch,
             "Expected an array but found " + describeKind(*value_) + " instead.");
    }
    std::vector<ValueReader> elements;
    elements.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) {
        // Each reader points at an element inside value_, without a copy. At path "items" the
        // first gets "items[0]".
        elements.emplace_back((*value_)[i], path_ + "[" + std::to_string(i) + "]", *dates_);
    }
    return elements;
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Json& value, const DateCoding& dates, std::string path)
    : value_(&value), path_(std::move(path)), dates_(&dates) {
    // Checking here lets the other methods call find() without asking the kind again. The error
    // takes path_ because path has been moved from.
    if (!value.is_object()) {
        throw DecodingError(DecodingError::Kind::typeMismatch, path_,
                            "Expected an object but found " + describeKind(value) + " instead.");
    }
}

std::string ObjectReader::childPath(std::string_view key) const {
    // At the root the key "items" stays "items"; under "items[0]" the key "id" gives
    // "items[0].id".
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

bool ObjectReader::contains(std::string_view key) const {
    // True for a key whose value is null as well, unlike optional().
    return value_->contains(key);
}

ValueReader ObjectReader::required(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end()) {
        throw DecodingError(DecodingError::Kind::keyNotFound, childPath(key),
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    // Caught here, or the conversions would report null as typeMismatch.
    if (it->is_null()) {
        throw DecodingError(
            DecodingError::Kind::valueNotFound, childPath(key),
            "Expected a value for key \"" + std::string(key) + "\" but found null.");
    }
    return ValueReader(*it, childPath(key), *dates_);
}

std::optional<ValueReader> ObjectReader::optional(std::string_view key) const {
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null())
        return std::nullopt;
    return ValueReader(*it, childPath(key), *dates_);
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    // Absence ends here; a value that is present goes through the strict conversion, whose
    // exception passes to the caller. The other optional readers below work alike.
    auto value = optional(key);
    return value ? std::optional(value->asString()) : std::nullopt;
}

std::optional<std::int64_t> ObjectReader::optionalInt64(std::string_view key) const {
    auto value = optional(key);
    return value ? std::optional(value->asInt64()) : std::nullopt;
}

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
    auto value = optional(key);
    return value ? std::optional(value->asBool()) : std::nullopt;
}

std::optional<Uuid> ObjectReader::optionalUuid(std::string_view key) const {
    auto value = optional(key);
    return value ? std::optional(value->asUuid()) : std::nullopt;
}

std::optional<Instant> ObjectReader::optionalDate(std::string_view key) const {
    auto value = optional(key);
    return value ? std::optional(value->asDate()) : std::nullopt;
}

std::optional<std::vector<std::string>> ObjectReader::optionalStringList(
    std::string_view key) const {
    return optionalList<std::string>(key, [](const ValueReader& v) { return v.asString(); });
}

// ---- ObjectWriter ----

ObjectWriter::ObjectWriter(const DateCoding& dates) : dates_(&dates) {}

void ObjectWriter::set(std::string_view key, const std::string& value) {
    // Setting a key again replaces its value, in the overloads below too.
    object_[std::string(key)] = value;
}
void ObjectWriter::set(std::string_view key, std::int64_t value) {
    object_[std::string(key)] = value;
}
void ObjectWriter::set(std::string_view key, bool value) {
    object_[std::string(key)] = value;
}
void ObjectWriter::set(std::string_view key, const Uuid& value) {
    object_[std::string(key)] = value.upper();
}
void ObjectWriter::set(std::string_view key, Instant value) {
    object_[std::string(key)] = dates_->format(value);
}
void ObjectWriter::set(std::string_view key, Json value) {
    // Checked before object_ is touched: operator[] inserts a missing key as null, which would
    // stay behind if the check threw later.
    requireFinite(value);
    object_[std::string(key)] = std::move(value);
}
void ObjectWriter::set(std::string_view key, const std::vector<std::string>& values) {
    object_[std::string(key)] = values;
}

// ---- text ----

void requireFinite(const Json& value) {
    // Recurses one level per nested array or object and stops at the first bad number; looping
    // over an object visits its values.
    switch (value.type()) {
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw EncodingError("Unable to encode " + std::to_string(value.get<double>()) +
                                    " directly in JSON: not a finite number.");
            }
            break;
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& element : value)
                requireFinite(element);
            break;
        default:
            break;
    }
}

std::string dumpJson(const Json& value) {
    requireFinite(value);
    try {
        return value.dump();
    } catch (const Json::type_error& error) {
        // A string that is not valid UTF-8 has no JSON text either.
        throw EncodingError(std::string("Unable to encode the value as JSON text: ") +
                            error.what());
    }
}

namespace {

// Whether arrays and objects nest deeper than kMaxJsonDepth. Brackets inside
// strings do not count; text that is not JSON at all is left to the parser.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 512th open level passes and the 513th returns at once, leaving the rest
            // unscanned.
            if (++depth > kMaxJsonDepth)
                return true;
        } else if (c == ']' || c == '}') {
            // Extra closing brackets can take this below zero; such text is malformed and fails in
            // the parser.
            --depth;
        }
    }
    return false;
}

}  // namespace

Json parseJson(std::string_view text) {
    // Runs before the parse, so no tree that deep is built for requireFinite() or dump() to
    // recurse through. The empty path marks a failure of the whole text.
    if (nestsTooDeep(text)) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            "The given data was not valid JSON. Arrays and objects nest more "
                            "than " +
                                std::to_string(kMaxJsonDepth) + " levels deep.");
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception& error) {
        // Besides syntax errors the parser reports numbers too large for a
        // double (1e400) as out_of_range; both mean the text is not usable JSON.
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            std::string("The given data was not valid JSON. ") + error.what());
    }
}

}  // namespace tessaline::platform
