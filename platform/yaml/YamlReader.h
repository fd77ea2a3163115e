#pragma once

// Our YAML reader over libyaml: one document into untyped values, with the
// YAML 1.1 scalar rules item files rely on.
//
// Plain scalars resolve by the first rule that matches the whole text, else
// they are text:
//   boolean    yes no true false on off, each lower case, Capitalised or UPPER
//              (y and n are text);
//   integer    optional sign, then 0b + binary digits, 0o or 0 + octal digits,
//              0x + hexadecimal digits, 0, or a decimal not starting with 0;
//              "_" may stand between digits; base 60 such as 1:30 (= 90);
//   float      digits with a fraction and/or an exponent, a fraction alone
//              (.5), base 60 with a fraction (1:30.5), [+-].inf/.Inf/.INF,
//              .nan/.NaN/.NAN;
//   merge      "<<";
//   null       ~ null Null NULL and the empty scalar;
//   timestamp  YYYY-MM-DD, or a date with one- or two-digit month and day,
//              then T, t or blanks, h:mm:ss, an optional fraction and an
//              optional zone (Z or a signed hour offset with optional
//              minutes, optionally after blanks); a date without a zone is UTC.
// Quoted and block scalars are text.
//
// Decisions beyond those rules:
//   - Integers outside the signed 64-bit range stay text, so no digit is lost.
//   - A text shaped like a timestamp that is not a calendar date, time or zone
//     offset (2025-02-30, hour 24, offset +24), or that lies outside the years
//     0001 to 9999 once its offset is applied, stays text.
//   - A mapping with the same key twice is a load error: an edited file whose
//     meaning is ambiguous is refused, never half-read.
//   - Anchors and aliases are honoured (an alias is a copy of its anchored
//     value); a document whose aliases would expand past kMaxNodes values is a
//     load error, so a small file cannot make the reader build a huge tree.
//   - Explicit tags: "!" and !!str make a scalar text; !!int, !!float, !!bool,
//     !!null and !!timestamp require the scalar to resolve to that kind (an
//     integer under !!float becomes a float); !!seq and !!map must match the
//     node; any other tag is a load error.
//   - More than one document is a load error; nesting deeper than kMaxDepth is
//     a load error.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/yaml/YamlValue.h"

namespace tessaline::platform {

class YamlError : public std::runtime_error {
  public:
    YamlError(const std::string& message, std::size_t line)
        : std::runtime_error(message + " (line " + std::to_string(line + 1) + ")"), line_(line) {}
    // Zero-based line in the loaded text.
    std::size_t line() const { return line_; }

  private:
    std::size_t line_;
};

// Twice the JSON reader's 512 levels: a document holding JSON-decoded values a
// few mappings down (an item file's metadata) still loads.
inline constexpr std::size_t kMaxDepth = 1024;
inline constexpr std::size_t kMaxNodes = 1'000'000;

// The one document of the text, or nothing when the text holds no document
// (empty, or only blank lines and comments). Throws YamlError.
std::optional<YamlValue> loadYamlDocument(std::string_view text);

// The value a plain (unquoted) scalar of this text loads as.
YamlValue resolvePlainScalar(std::string_view text);

// Whether a plain scalar of this text loads as text (resolvePlainScalar
// without building the value).
bool plainScalarIsText(std::string_view text);

}  // namespace tessaline::platform
