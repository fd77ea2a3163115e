#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/AnyCodableValue.h"
#include "core/model/ContentItem.h"
#include "platform/time/Instant.h"
#include "platform/yaml/YamlValue.h"

namespace tessaline::core {

// Front-matter keys and their values as the YAML reader typed them.
using FrontMatter = std::map<std::string, platform::YamlValue>;

struct ParsedFrontMatter {
    FrontMatter frontMatter;
    std::string body;  // after the closing "---", trimmed of white space at both ends
};

// The item file format: "---", one "key: value" line per field in a fixed
// order, sorted "metadata:" entries, "---", then an empty line and the body.
//
// Text values are written bare when they read back as the same text, both in
// our reader and in common YAML 1.1 and YAML 1.2 readers (no tab, nothing a
// YAML 1.1 type rule matches whatever its size or validity), else in
// single quotes ('' inside), or in double quotes with escapes when they hold a
// line break or a control character. Texts that are empty or hold ':', '#',
// '\'' or '"' are always single-quoted, so the files the earlier writer made
// stay byte for byte the same. Metadata keys follow the same rule, except
// that a key that reads back as itself bare stays bare, as keys always were.
struct MarkdownSerializer {
    static std::string serialize(const ContentItem& item);

    // A metadata value: texts as above, integers in decimal, doubles in their
    // shortest form that reads back and keeps a "." (1.0, 0.25, 1.0e-05,
    // 1.5e+16, .inf, -.inf, .nan), arrays and objects inline ("[a, 1]",
    // "{k: v}", keys sorted; a "?" in a text inside them is quoted), null.
    static std::string formatValue(const AnyCodableValue& value);

    static std::string formatScalar(std::string_view text);
    static std::string formatScalar(const char* text) {
        return formatScalar(std::string_view(text));
    }
    static std::string formatScalar(std::int64_t value);
    static std::string formatScalar(int value) { return formatScalar(std::int64_t{value}); }
    static std::string formatScalar(bool value);

    // ISO 8601 in UTC with three fraction digits and "Z"; safe for concurrent use.
    static std::string serializerDateFormatter(platform::Instant instant);

    // The front matter and body of a file's text, or nothing when the text has
    // no readable front matter (no opening or closing "---", a YAML error, an
    // empty document, not a mapping, a key that is not text). Lines may end in
    // LF or CR LF. Never throws.
    static std::optional<ParsedFrontMatter> parseFrontMatter(std::string_view text);
};

}  // namespace tessaline::core
