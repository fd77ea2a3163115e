#include "core/workspace/MarkdownSerializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/json/Json.h"
#include "platform/text/TextLine.h"
#include "platform/text/TextTrim.h"
#include "platform/text/Unicode.h"
#include "platform/text/Utf8.h"
#include "platform/yaml/YamlReader.h"
#include "platform/yaml/YamlScalar.h"

namespace tessaline::core {

namespace {

enum class Context { block, flow };

// Every item decoded from a reply has a file that reads back: its metadata
// values nest as deep as JSON allows, below the front matter's mapping and
// the metadata mapping.
static_assert(platform::kMaxDepth >= platform::kMaxJsonDepth + 2);

// libyaml refuses implicit keys longer than 1024 characters; longer keys are
// written as explicit "? key" entries.
constexpr size_t kMaxImplicitKey = 1000;

bool hasOldQuoteTrigger(std::string_view text) {
    return text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
               return c == ':' || c == '#' || c == '\'' || c == '"';
           });
}

bool anyNeedsEscape(std::string_view text) {
    while (!text.empty()) {
        if (static_cast<unsigned char>(text.front()) < 0x80) {
            char c = text.front();
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return true;
            }
            text.remove_prefix(1);
            continue;
        }
        platform::Utf8Char c = platform::decodeUtf8(text);
        if (c.broken) {
            return false;  // not UTF-8 at all; no quoting can help
        }
        if (platform::yamlNeedsEscape(c.codepoint)) {
            return true;
        }
        text.remove_prefix(c.length);
    }
    return false;
}

bool readsBackBare(std::string_view text, Context context) {
    const char first = text.front();
    const char second = text.size() > 1 ? text[1] : ' ';
    if (std::string_view(",[]{}&*!|>%@`").find(first) != std::string_view::npos) {
        return false;
    }
    if ((first == '-' || first == '?') && (second == ' ' || second == '\t')) {
        return false;
    }
    if (first == ' ' || first == '\t' || text.back() == ' ' || text.back() == '\t') {
        return false;
    }
    // Tabs inside plain text, and "?" anywhere in a flow collection, end the
    // text early in common readers although YAML allows them there.
    if (text.find('\t') != std::string_view::npos) {
        return false;
    }
    if (context == Context::flow && text.find_first_of("?,[]{}") != std::string_view::npos) {
        return false;
    }
    // Our own reader and every common other one must read it as text.
    return platform::plainScalarIsText(text) && !platform::plainScalarMayBeTyped(text);
}

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') {
            out.push_back('\'');
        }
    }
    out.push_back('\'');
    return out;
}

std::string formatText(std::string_view text, Context context) {
    if (anyNeedsEscape(text)) {
        return platform::yamlDoubleQuoted(text, {.keepBrokenBytes = true});
    }
    if (hasOldQuoteTrigger(text) || !readsBackBare(text, context)) {
        return singleQuoted(text);
    }
    return std::string(text);
}

// Shortest digits that read back as the same double, written as decimal for
// 1e-4 <= |x| < 1e16 and with a signed exponent otherwise; both forms always
// hold a ".", since YAML 1.1 readers take "1e-05" for text.
std::string formatDouble(double value) {
    if (std::isnan(value)) {
        return ".nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? ".inf" : "-.inf";
    }
    if (value == 0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    char buffer[64];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<size_t>(end - buffer));
    bool negative = scientific.front() == '-';
    if (negative) {
        scientific.remove_prefix(1);
    }
    size_t e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = std::stoi(std::string(scientific.substr(e + 1)));
    std::string out = negative ? "-" : "";
    double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        if (exponent >= 0) {
            size_t integerDigits = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= integerDigits) {
                out += digits + std::string(integerDigits - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
            }
        } else {
            out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    out += '.';
    out += digits.size() > 1 ? digits.substr(1) : "0";
    out += exponent < 0 ? "e-" : "e+";
    std::string exponentDigits = std::to_string(std::abs(exponent));
    if (exponentDigits.size() < 2) {
        exponentDigits.insert(exponentDigits.begin(), '0');
    }
    return out + exponentDigits;
}

// Map entries by key in ascending Unicode scalar order, canonically
// equivalent keys counting as equal (their relative order kept).
std::vector<std::pair<const std::string*, const AnyCodableValue*>> sortedEntries(
    const AnyCodableValue::Object& object) {
    std::vector<std::pair<const std::string*, const AnyCodableValue*>> entries;
    entries.reserve(object.size());
    bool ascii = true;
    for (const auto& [key, value] : object) {
        entries.emplace_back(&key, &value);
        ascii = ascii && std::all_of(key.begin(), key.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    if (ascii) {
        return entries;  // UTF-8 byte order is scalar order; only equivalence can reorder
    }
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        order.emplace_back(platform::toNFC(*entries[i].first), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<const std::string*, const AnyCodableValue*>> sorted;
    sorted.reserve(entries.size());
    for (const auto& [unused, index] : order) {
        sorted.push_back(entries[index]);
    }
    return sorted;
}

std::string formatAny(const AnyCodableValue& value, Context context);

// Metadata keys were once always written bare. A key holding ':', '#' or a
// quote that reads back as itself that way keeps that form, so the files of
// earlier writers stay byte for byte the same; every other key is formatted
// like a text value.
std::string formatKey(const std::string& key, Context context) {
    if (context == Context::block && !key.empty() && hasOldQuoteTrigger(key) &&
        !anyNeedsEscape(key) && key.find('\t') == std::string::npos &&
        !platform::plainScalarMayBeTyped(key)) {
        try {
            auto document = platform::loadYamlDocument(key + ": 0");
            if (document && document->isMapping() && document->asMapping().size() == 1 &&
                document->asMapping().front().first == platform::YamlValue::text(key)) {
                return key;
            }
        } catch (const platform::YamlError&) {
            // not readable bare: quoted below
        }
    }
    return formatText(key, context);
}

std::string formatEntry(const std::string& key, const AnyCodableValue& value, Context inner,
                        const char* explicitSeparator) {
    std::string formattedKey = formatKey(key, inner);
    std::string formattedValue = formatAny(value, inner);
    if (formattedKey.size() > kMaxImplicitKey) {
        return "? " + formattedKey + explicitSeparator + ": " + formattedValue;
    }
    return formattedKey + ": " + formattedValue;
}

std::string formatAny(const AnyCodableValue& value, Context context) {
    switch (value.kind()) {
        case AnyCodableValue::Kind::string:
            return formatText(value.asString(), context);
        case AnyCodableValue::Kind::int64:
            return std::to_string(value.asInt());
        case AnyCodableValue::Kind::double_:
            return formatDouble(value.asDouble());
        case AnyCodableValue::Kind::boolean:
            return value.asBool() ? "true" : "false";
        case AnyCodableValue::Kind::null:
            return "null";
        case AnyCodableValue::Kind::array: {
            std::string out = "[";
            for (const auto& element : value.asArray()) {
                if (out.size() > 1) {
                    out += ", ";
                }
                out += formatAny(element, Context::flow);
            }
            return out + "]";
        }
        case AnyCodableValue::Kind::object: {
            std::string out = "{";
            for (const auto& [key, element] : sortedEntries(value.asObject())) {
                if (out.size() > 1) {
                    out += ", ";
                }
                out += formatEntry(*key, *element, Context::flow, " ");
            }
            return out + "}";
        }
    }
    return "null";
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += ": ";
    out += value;
    out += '\n';
}

}  // namespace

std::string MarkdownSerializer::formatScalar(std::string_view text) {
    return formatText(text, Context::block);
}

std::string MarkdownSerializer::formatScalar(std::int64_t value) {
    return std::to_string(value);
}

std::string MarkdownSerializer::formatScalar(bool value) {
    return value ? "true" : "false";
}

std::string MarkdownSerializer::formatValue(const AnyCodableValue& value) {
    return formatAny(value, Context::block);
}

std::string MarkdownSerializer::serializerDateFormatter(platform::Instant instant) {
    return platform::formatISO8601(instant, platform::FractionDigits::three);
}

std::string MarkdownSerializer::serialize(const ContentItem& item) {
    std::string out;
    out.reserve(512 + (item.body ? item.body->size() : 0));
    out += "---\n";
    auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            appendLine(out, key, formatScalar(*value));
        }
    };
    auto uuid = [&](std::string_view key, const std::optional<platform::Uuid>& value) {
        if (value) {
            appendLine(out, key, formatScalar(value->lower()));
        }
    };
    auto instant = [&](std::string_view key, const std::optional<platform::Instant>& value) {
        if (value) {
            appendLine(out, key, formatScalar(serializerDateFormatter(*value)));
        }
    };
    appendLine(out, "id", formatScalar(item.id.lower()));
    appendLine(out, "content_id", formatScalar(item.contentId));
    appendLine(out, "type", formatScalar(item.typeKey));
    appendLine(out, "title", formatScalar(item.title));
    text("slug", item.slug);
    text("status", item.status);
    text("priority", item.priority);
    uuid("assigned_to", item.assignedTo);
    instant("due_date", item.dueDate);
    text("group_key", item.groupKey);
    uuid("created_by", item.createdBy);
    instant("created_date", item.createdAt);
    instant("updated_date", item.updatedAt);
    appendLine(out, "version", formatScalar(item.version));
    appendLine(out, "space_type", formatScalar(item.spaceType));
    appendLine(out, "space_id", formatScalar(item.spaceId.lower()));
    text("content_hash", item.contentHash);
    if (item.metadata && !item.metadata->empty()) {
        out += "metadata:\n";
        for (const auto& [key, value] : sortedEntries(*item.metadata)) {
            out += "  ";
            out += formatEntry(*key, *value, Context::block, "\n  ");
            out += '\n';
        }
    }
    out += "---\n";
    if (item.body && !item.body->empty()) {
        out += '\n';
        out += *item.body;
        out += '\n';
    }
    return out;
}

std::optional<ParsedFrontMatter> MarkdownSerializer::parseFrontMatter(std::string_view text) {
    // Some editors start UTF-8 files with a byte-order mark; it is not text.
    if (text.starts_with("\xef\xbb\xbf")) {
        text.remove_prefix(3);
    }
    std::string_view trimmed = platform::trimWhitespaceAndNewlines(text);
    if (!trimmed.starts_with("---")) {
        return std::nullopt;
    }
    platform::TextLine opening = platform::lineAt(trimmed, 0);
    if (opening.next >= trimmed.size()) {
        return std::nullopt;  // a single line
    }
    // The trimmed text ends in no line break, so its last line runs to its end.
    // The YAML text is the lines in between; it is copied only to drop the
    // carriage returns of CR LF lines.
    size_t yamlStart = opening.next;
    size_t yamlEnd = yamlStart;
    bool carriageReturns = false;
    std::optional<size_t> bodyStart;
    for (size_t at = yamlStart; at < trimmed.size();) {
        platform::TextLine line = platform::lineAt(trimmed, at);
        // Most lines hold no "---", and trimming every line costs more than the look.
        if (line.text.find("---") != std::string_view::npos &&
            platform::trimBlanks(line.text) == "---") {
            bodyStart = line.next;
            break;
        }
        carriageReturns = carriageReturns || line.text.size() + at + 1 < line.next;
        yamlEnd = at + line.text.size();
        at = line.next;
    }
    if (!bodyStart) {
        return std::nullopt;
    }
    std::string_view yamlView = trimmed.substr(yamlStart, yamlEnd - yamlStart);
    std::string withoutCarriageReturns;
    if (carriageReturns) {
        for (size_t at = 0; at < yamlView.size();) {
            platform::TextLine line = platform::lineAt(yamlView, at);
            withoutCarriageReturns += line.text;
            if (line.next <= yamlView.size() && line.next > at + line.text.size()) {
                withoutCarriageReturns += '\n';
            }
            at = line.next;
        }
        yamlView = withoutCarriageReturns;
    }
    std::optional<platform::YamlValue> document;
    try {
        document = platform::loadYamlDocument(yamlView);
    } catch (const platform::YamlError&) {
        return std::nullopt;
    }
    if (!document || !document->isMapping()) {
        return std::nullopt;
    }
    ParsedFrontMatter result;
    for (auto& [key, value] : document->asMapping()) {
        if (!key.isText()) {
            return std::nullopt;
        }
        result.frontMatter.emplace(std::move(key.asText()), std::move(value));
    }
    std::string_view rest = trimmed.substr(std::min(*bodyStart, trimmed.size()));
    result.body = std::string(platform::trimWhitespaceAndNewlines(rest));
    return result;
}

}  // namespace tessaline::core
