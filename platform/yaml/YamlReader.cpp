/*
 * Turns the text of one YAML document into a tree of YamlValue and decides what each unquoted
 * scalar means. libyaml supplies a stream of events; Composer::run hands them to methods that keep
 * the open collections on a stack, and each finished value passes through add, which attaches it
 * to the collection on top or makes it the root. Plain scalars go through resolveNonText, which
 * tries the rules in a fixed order, and what matches none becomes text. Anchors and the node count
 * are shared by the whole load, and exceeding a limit throws YamlError.
 */
#include "platform/yaml/YamlReader.h"

#include <yaml.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>

#include "platform/time/DateTextScanner.h"

namespace tessaline::platform {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Gives 99 for a character that is no digit at all, so the single test d >= base in digitsValue
// rejects both '9' in base 8 and ':' in base 16.
int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

std::optional<bool> resolveBool(std::string_view text) {
    static const std::array<std::string_view, 9> yes = {"yes",  "Yes", "YES", "true", "True",
                                                        "TRUE", "on",  "On",  "ON"};
    static const std::array<std::string_view, 9> no = {"no",    "No",  "NO",  "false", "False",
                                                       "FALSE", "off", "Off", "OFF"};
    for (auto word : yes) {
        if (text == word) {
            return true;
        }
    }
    for (auto word : no) {
        if (text == word) {
            return false;
        }
    }
    return std::nullopt;
}

// Empty text counts as null, so a key with nothing after its colon gets a null value.
bool isNullWord(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Magnitudes saturate at the largest unsigned value, which is out of range anyway.
using Magnitude = std::uint64_t;
constexpr Magnitude kTooLarge = std::numeric_limits<Magnitude>::max();

// Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10,
// 1844674407370955161 followed by digit 5 still fits exactly, while digit 6 lowers the bound to
// 1844674407370955160 and saturates. A saturated value exceeds the bound again at the next digit,
// so it stays saturated.
Magnitude accumulate(Magnitude value, Magnitude base, Magnitude digit) {
    if (value > (kTooLarge - digit) / base) {
        return kTooLarge;
    }
    return value * base + digit;
}

// Digits of one base with "_" allowed anywhere; at least one digit required.
std::optional<Magnitude> digitsValue(std::string_view digits, int base) {
    Magnitude value = 0;
    // Tells "0x" or "0x_", which hold no digit, from a real zero; value is 0 in both cases.
    bool any = false;
    for (char c : digits) {
        if (c == '_') {
            continue;
        }
        int d = digitValue(c);
        if (d >= base) {
            return std::nullopt;
        }
        any = true;
        value = accumulate(value, static_cast<Magnitude>(base), static_cast<Magnitude>(d));
    }
    if (!any) {
        return std::nullopt;
    }
    return value;
}

// Base 60: a first part of decimal digits (with "_"), then ":" parts of one or
// two digits, each below 60.
std::optional<Magnitude> sexagesimalValue(std::string_view text) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto first = digitsValue(text.substr(0, colon), 10);
    if (!first) {
        return std::nullopt;
    }
    Magnitude value = *first;
    std::string_view rest = text.substr(colon);
    while (!rest.empty()) {
        if (rest[0] != ':') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        size_t n = 0;
        // Takes at most two digits; a third one then fails the ':' test below, so 1:005 is
        // rejected.
        while (n < rest.size() && n < 2 && isDigit(rest[n])) {
            ++n;
        }
        if (n == 0 || (n < rest.size() && rest[n] != ':')) {
            return std::nullopt;
        }
        int part = n == 1 ? rest[0] - '0' : (rest[0] - '0') * 10 + (rest[1] - '0');
        // A two-digit part is below 60 exactly when its first digit is at most 5: 1:59 passes,
        // 1:60 does not.
        if (n == 2 && rest[0] > '5') {
            return std::nullopt;
        }
        // For 1:00:05 the value runs 1, then 1 * 60 + 0 = 60, then 60 * 60 + 5 = 3605.
        value = accumulate(value, 60, static_cast<Magnitude>(part));
        rest.remove_prefix(n);
    }
    return value;
}

// outOfRange is kept apart from none so that resolveNonText can stop at once and leave the number
// as text instead of trying the later rules.
enum class IntegerForm { none, inRange, outOfRange };

// Strips the sign, picks the base from the prefix and checks the range on the unsigned magnitude.
// result is written only for inRange, so look at the return value first.
IntegerForm resolveInteger(std::string_view text, std::int64_t& result) {
    bool negative = false;
    std::string_view r = text;
    if (!r.empty() && (r[0] == '-' || r[0] == '+')) {
        negative = r[0] == '-';
        r.remove_prefix(1);
    }
    if (r.empty()) {
        return IntegerForm::none;
    }
    std::optional<Magnitude> magnitude;
    // The letter prefixes must be tested before the bare leading zero, which would take the letter
    // for a bad octal digit. 017 reaches that later case and gives 1 * 8 + 7 = 15.
    if (r.starts_with("0b")) {
        magnitude = digitsValue(r.substr(2), 2);
    } else if (r.starts_with("0x")) {
        magnitude = digitsValue(r.substr(2), 16);
    } else if (r.starts_with("0o")) {
        magnitude = digitsValue(r.substr(2), 8);
    } else if (r == "0") {
        magnitude = 0;
    } else if (r[0] == '0') {
        // 019 fails here because 9 is no octal digit. It has neither fraction nor exponent for
        // resolveFloat either, so it ends up as text.
        magnitude = digitsValue(r.substr(1), 8);
        if (!magnitude && r.substr(1).find_first_not_of('_') == std::string_view::npos) {
            magnitude = 0;  // "0_" and the like
        }
    } else if (r[0] >= '1' && r[0] <= '9') {
        magnitude =
            r.find(':') == std::string_view::npos ? digitsValue(r, 10) : sexagesimalValue(r);
    }
    if (!magnitude) {
        return IntegerForm::none;
    }
    constexpr Magnitude maxPositive = Magnitude(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
    // and out of range without one.
    if (*magnitude > maxPositive + (negative ? 1 : 0)) {
        return IntegerForm::outOfRange;
    }
    // -2^63 has no positive counterpart, so negatives are built from magnitude - 1.
    result = negative && *magnitude > 0 ? -static_cast<std::int64_t>(*magnitude - 1) - 1
                                        : static_cast<std::int64_t>(*magnitude);
    return IntegerForm::inRange;
}

// Expects a shape that resolveFloat has already checked, since from_chars would also take words
// such as inf. Underscores are dropped first because from_chars stops at them.
std::optional<double> parseDecimal(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '_') {
            cleaned.push_back(c);
        }
    }
    double value = 0;
    const char* begin = cleaned.data();
    if (!cleaned.empty() && cleaned[0] == '+') {
        ++begin;
    }
    auto [end, error] = std::from_chars(begin, cleaned.data() + cleaned.size(), value);
    // The number must use up the whole text. On a range error from_chars still reports where the
    // match ended, so this test can come before the one on error.
    if (end != cleaned.data() + cleaned.size()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // Past the double range: keep the sign, lose the magnitude as any reader would.
        bool negative = cleaned[0] == '-';
        // from_chars leaves value unchanged on a range error, so strtod tells the two cases apart:
        // 1e999 becomes infinity, 1e-999 becomes zero.
        bool tiny = std::strtod(cleaned.c_str(), nullptr) == 0.0;
        return tiny ? (negative ? -0.0 : 0.0)
                    : (negative ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity());
    }
    return value;
}

std::optional<double> resolveFloat(std::string_view text) {
    static const std::array<std::string_view, 3> inf = {".inf", ".Inf", ".INF"};
    static const std::array<std::string_view, 3> nan = {".nan", ".NaN", ".NAN"};
    // Compared before the sign is removed, so "-.nan" does not match and stays text, while the
    // infinities below may carry a sign.
    for (auto word : nan) {
        if (text == word) {
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    std::string_view r = text;
    bool negative = false;
    if (!r.empty() && (r[0] == '-' || r[0] == '+')) {
        negative = r[0] == '-';
        r.remove_prefix(1);
    }
    for (auto word : inf) {
        if (r == word) {
            double value = std::numeric_limits<double>::infinity();
            return negative ? -value : value;
        }
    }
    if (r.empty()) {
        return std::nullopt;
    }
    size_t colon = r.find(':');
    if (colon != std::string_view::npos) {
        // Base 60 with a fraction: 1:30.5
        size_t dot = r.find('.');
        // 1:30 without a fraction belongs to resolveInteger, and a dot ahead of the first colon,
        // as in 1.5:30, is no base 60 number.
        if (dot == std::string_view::npos || dot < colon || !isDigit(r[0])) {
            return std::nullopt;
        }
        auto whole = sexagesimalValue(r.substr(0, dot));
        std::string_view fraction = r.substr(dot + 1);
        if (!whole || fraction.find_first_not_of("0123456789_") != std::string_view::npos) {
            return std::nullopt;
        }
        double value = static_cast<double>(*whole);
        // The added zero gives parseDecimal a digit even when the fraction is empty, so "1:30." is
        // 90 plus 0.0. For 1:30.5 the parts are 90 and 0.50, which gives 90.5.
        if (auto f = parseDecimal("0." + std::string(fraction) + "0")) {
            value += *f;
        }
        return negative ? -value : value;
    }
    // [0-9][0-9_]* ( . [0-9_]* )? | . [0-9][0-9_]*  then ( [eE] [-+]? [0-9]+ )?
    size_t i = 0;
    bool hasFraction = false;
    if (isDigit(r[0])) {
        while (i < r.size() && (isDigit(r[i]) || r[i] == '_')) {
            ++i;
        }
        if (i < r.size() && r[i] == '.') {
            hasFraction = true;
            ++i;
            while (i < r.size() && (isDigit(r[i]) || r[i] == '_')) {
                ++i;
            }
        }
    } else if (r[0] == '.' && r.size() > 1 && isDigit(r[1])) {
        hasFraction = true;
        i = 1;
        while (i < r.size() && (isDigit(r[i]) || r[i] == '_')) {
            ++i;
        }
    } else {
        return std::nullopt;
    }
    bool hasExponent = false;
    if (i < r.size() && (r[i] == 'e' || r[i] == 'E')) {
        size_t j = i + 1;
        if (j < r.size() && (r[j] == '-' || r[j] == '+')) {
            ++j;
        }
        size_t digitsStart = j;
        while (j < r.size() && isDigit(r[j])) {
            ++j;
        }
        if (j == digitsStart) {
            return std::nullopt;
        }
        hasExponent = true;
        i = j;
    }
    // Digits alone are refused: otherwise 019, which resolveInteger turned down, would load as
    // 19.0. Leftover characters, as in 1.2.3, are refused too.
    if (i != r.size() || (!hasFraction && !hasExponent)) {
        return std::nullopt;
    }
    std::string mantissa(r);
    if (mantissa[0] == '.') {
        mantissa.insert(mantissa.begin(), '0');
    }
    auto value = parseDecimal(mantissa);
    if (!value) {
        return std::nullopt;
    }
    return negative ? -*value : *value;
}

// Checks the shape and leaves the calendar to instantFromFields: 2025-02-30 matches every step
// here and still yields no instant. Each scanner call moves past what it matched, so the order of
// the calls is the grammar.
std::optional<Instant> resolveTimestamp(std::string_view t) {
    DateTextScanner scan(t);
    DateTimeFields fields;
    if (!scan.digits(4, fields.year) || !scan.literal('-'))
        return std::nullopt;
    const std::size_t monthDigits = scan.digits(1, 2, fields.month);
    if (monthDigits == 0 || !scan.literal('-'))
        return std::nullopt;
    const std::size_t dayDigits = scan.digits(1, 2, fields.day);
    if (dayDigits == 0)
        return std::nullopt;
    if (scan.atEnd()) {
        // A date alone needs both digits of month and day.
        if (monthDigits != 2 || dayDigits != 2)
            return std::nullopt;
        return instantFromFields(fields);
    }
    if (!scan.literal('T') && !scan.literal('t') && scan.blanks() == 0)
        return std::nullopt;
    if (scan.digits(1, 2, fields.hour) == 0 || !scan.literal(':') ||
        !scan.digits(2, fields.minute) || !scan.literal(':') || !scan.digits(2, fields.second)) {
        return std::nullopt;
    }
    if (scan.literal('.'))
        scan.fraction(0, DateTextScanner::kAnyCount, fields.fraction);
    const bool blanksBeforeZone = scan.blanks() != 0;
    // The offset may be hours alone, as in -5, but once a colon follows, two minute digits are
    // required.
    if (scan.sign(fields.offsetSign)) {
        if (scan.digits(1, 2, fields.offsetHours) == 0)
            return std::nullopt;
        if (scan.literal(':') && !scan.digits(2, fields.offsetMinutes))
            return std::nullopt;
    } else if (!scan.literal('Z') && blanksBeforeZone) {
        return std::nullopt;  // trailing blanks without a zone
    }
    if (!scan.atEnd())
        return std::nullopt;
    return instantFromFields(fields);
}

}  // namespace

namespace {

// The value of a plain scalar that does not resolve to text, else nothing.
std::optional<YamlValue> resolveNonText(std::string_view text) {
    if (auto b = resolveBool(text)) {
        return YamlValue::boolean(*b);
    }
    std::int64_t integer = 0;
    switch (resolveInteger(text, integer)) {
        case IntegerForm::inRange:
            return YamlValue::integer(integer);
        case IntegerForm::outOfRange:
            return std::nullopt;
        case IntegerForm::none:
            break;
    }
    if (auto f = resolveFloat(text)) {
        return YamlValue::floating(*f);
    }
    if (text == "<<") {
        return YamlValue::merge();
    }
    // Empty text reaches this test because each rule above rejects it.
    if (isNullWord(text)) {
        return YamlValue::null();
    }
    if (auto instant = resolveTimestamp(text)) {
        return YamlValue::timestamp(*instant);
    }
    return std::nullopt;
}

}  // namespace

YamlValue resolvePlainScalar(std::string_view text) {
    if (auto value = resolveNonText(text)) {
        return std::move(*value);
    }
    return YamlValue::text(std::string(text));
}

bool plainScalarIsText(std::string_view text) {
    return !resolveNonText(text).has_value();
}

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The struct comes from new and its buffers from libyaml, so the buffers go first; the other order
// would make libyaml read freed memory.
struct ParserDeleter {
    void operator()(yaml_parser_t* parser) const {
        yaml_parser_delete(parser);
        delete parser;
    }
};

// Owns one libyaml event, which run refills at each step. Strings reached through it, including
// the view from tagOf, last until the next fill, so handlers copy what they keep. Copying is
// disabled because two owners would free the same strings twice.
class Event {
  public:
    Event() = default;
    ~Event() {
        if (filled_) {
            yaml_event_delete(&event_);
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* fill() {
        if (filled_) {
            yaml_event_delete(&event_);
        }
        filled_ = true;
        return &event_;
    }
    const yaml_event_t& operator*() const { return event_; }

  private:
    yaml_event_t event_{};
    bool filled_ = false;
};

std::string_view tagOf(const yaml_char_t* tag) {
    return tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view();
}

std::optional<std::string> anchorOf(const yaml_char_t* anchor) {
    if (!anchor) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(anchor));
}

// Counts the value itself, its items and, in a mapping, its keys too: [1, 2] gives 3 and {k: ~}
// gives 3. This must agree with how add counts, because alias charges the result as the price of
// one copy.
size_t countNodes(const YamlValue& value) {
    size_t count = 1;
    if (value.isSequence()) {
        for (const auto& item : value.asSequence()) {
            count += countNodes(item);
        }
    } else if (value.isMapping()) {
        for (const auto& [key, item] : value.asMapping()) {
            count += countNodes(key) + countNodes(item);
        }
    }
    return count;
}

// Builds the tree from the inside out: a start event pushes a Frame, later events fill it, and the
// end event hands the finished collection to its parent. One instance serves one run, since run
// uses up the input and moves the root out.
class Composer {
  public:
    explicit Composer(std::string_view text) : parser_(new yaml_parser_t) {
        if (!yaml_parser_initialize(parser_.get())) {
            // Initialization failed, so release() keeps ParserDeleter from calling
            // yaml_parser_delete and only the struct itself is freed.
            delete parser_.release();
            throw YamlError("cannot start the YAML parser", 0);
        }
        // libyaml keeps this pointer without copying the text, so the text must stay alive until
        // run returns.
        yaml_parser_set_input_string(
            parser_.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }

    std::optional<YamlValue> run() {
        Event event;
        bool sawDocument = false;
        while (true) {
            if (!yaml_parser_parse(parser_.get(), event.fill())) {
                const yaml_parser_t& p = *parser_;
                std::string problem = p.problem ? p.problem : "YAML syntax error";
                if (p.context) {
                    problem = std::string(p.context) + ": " + problem;
                }
                // Uses the parser's own mark, because line_ still holds the start of the last
                // event that parsed.
                throw YamlError(problem, p.problem_mark.line);
            }
            const yaml_event_t& e = *event;
            line_ = e.start_mark.line;
            switch (e.type) {
                case YAML_STREAM_END_EVENT:
                    // sawDocument separates an empty stream, which gives nothing, from a document
                    // such as "~", whose root is null.
                    return sawDocument ? std::optional<YamlValue>(std::move(root_)) : std::nullopt;
                case YAML_DOCUMENT_START_EVENT:
                    if (sawDocument) {
                        fail("more than one document");
                    }
                    sawDocument = true;
                    break;
                case YAML_SCALAR_EVENT:
                    scalar(e);
                    break;
                case YAML_ALIAS_EVENT:
                    alias(e);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                    open(YamlValue::sequence({}), anchorOf(e.data.sequence_start.anchor),
                         tagOf(e.data.sequence_start.tag), "seq");
                    break;
                case YAML_MAPPING_START_EVENT:
                    open(YamlValue::mapping({}), anchorOf(e.data.mapping_start.anchor),
                         tagOf(e.data.mapping_start.tag), "map");
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    close();
                    break;
                default:
                    break;
            }
        }
    }

  private:
    struct Frame {
        YamlValue container;
        std::optional<std::string> anchor;
        std::optional<YamlValue> pendingKey;
        std::unordered_set<std::string> textKeys;
    };

    [[noreturn]] void fail(const std::string& message) const { throw YamlError(message, line_); }

    void open(YamlValue container, std::optional<std::string> anchor, std::string_view tag,
              std::string_view expected) {
        if (!tag.empty() && tag != "!" && tag != std::string(kTagPrefix) + std::string(expected)) {
            fail("unsupported tag " + std::string(tag));
        }
        if (stack_.size() >= kMaxDepth) {
            fail("nesting too deep");
        }
        stack_.push_back(Frame{std::move(container), std::move(anchor), {}, {}});
    }

    void close() {
        // The frame leaves the stack first so that add finds the parent on top, or an empty stack
        // for the root. The anchor is registered only now, so an alias inside a collection cannot
        // refer to the collection still being built.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        add(std::move(frame.container), frame.anchor, 1);
    }

    void scalar(const yaml_event_t& e) {
        std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value),
                              e.data.scalar.length);
        std::string_view tag = tagOf(e.data.scalar.tag);
        YamlValue value;
        if (tag.empty()) {
            value = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE
                        ? resolvePlainScalar(text)
                        : YamlValue::text(std::string(text));
        } else if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
            value = YamlValue::text(std::string(text));
        } else {
            value = taggedScalar(text, tag);
        }
        add(std::move(value), anchorOf(e.data.scalar.anchor), 1);
    }

    // Resolves the text as if it were plain, even when quoted, and then compares kinds: !!int '7'
    // gives 7. An integer beyond 64 bits resolves to text and therefore fails under !!int and
    // under !!float.
    YamlValue taggedScalar(std::string_view text, std::string_view tag) const {
        static const std::map<std::string, YamlValue::Kind, std::less<>> kinds = {
            {"int", YamlValue::Kind::integer},         {"float", YamlValue::Kind::floating},
            {"bool", YamlValue::Kind::boolean},        {"null", YamlValue::Kind::null},
            {"timestamp", YamlValue::Kind::timestamp},
        };
        auto found =
            tag.starts_with(kTagPrefix) ? kinds.find(tag.substr(kTagPrefix.size())) : kinds.end();
        if (found == kinds.end()) {
            fail("unsupported tag " + std::string(tag));
        }
        YamlValue value = resolvePlainScalar(text);
        if (found->second == YamlValue::Kind::floating &&
            value.kind() == YamlValue::Kind::integer) {
            return YamlValue::floating(static_cast<double>(value.asInt()));
        }
        if (value.kind() != found->second) {
            fail("value does not match its tag " + std::string(tag));
        }
        return value;
    }

    void alias(const yaml_event_t& e) {
        std::string name(reinterpret_cast<const char*>(e.data.alias.anchor));
        auto found = anchors_.find(name);
        if (found == anchors_.end()) {
            fail("unknown alias *" + name);
        }
        // The price is charged before the copy is made, so an expansion past the limit stops
        // without building it. add then gets 0, as the copy is already counted.
        nodes_ += found->second.second;
        if (nodes_ > kMaxNodes) {
            fail("aliases expand too far");
        }
        add(found->second.first, std::nullopt, 0);
    }

    // `counted` is the number of values not yet counted toward kMaxNodes.
    void add(YamlValue value, const std::optional<std::string>& anchor, size_t counted) {
        nodes_ += counted;
        if (nodes_ > kMaxNodes) {
            fail("document too large");
        }
        // Must happen before value is moved below. An anchor name defined again replaces the
        // earlier entry, so later aliases get the newer value.
        if (anchor) {
            anchors_[*anchor] = {value, countNodes(value)};
        }
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& top = stack_.back();
        if (top.container.isSequence()) {
            top.container.asSequence().push_back(std::move(value));
            return;
        }
        // Keys and values alternate in a mapping, so with no pending key this value is a key.
        // Checking it now, before its value arrives, makes the error name the line of a scalar
        // key.
        if (!top.pendingKey) {
            checkUnique(top, value);
            top.pendingKey = std::move(value);
            return;
        }
        top.container.asMapping().emplace_back(std::move(*top.pendingKey), std::move(value));
        // Moving out of the optional leaves it engaged; without the reset the next key would be
        // taken for a value.
        top.pendingKey.reset();
    }

    // Small mappings (every front matter) are searched directly; large ones
    // keep a set of their text keys.
    void checkUnique(Frame& frame, const YamlValue& key) {
        const auto& entries = frame.container.asMapping();
        constexpr size_t kDirectSearch = 32;
        if (key.isText() && entries.size() >= kDirectSearch) {
            // With 32 entries present, the first text key copies the earlier text keys into the
            // set. Later text keys add themselves through the insert below, which keeps the set
            // complete.
            if (frame.textKeys.empty()) {
                for (const auto& [existing, unused] : entries) {
                    if (existing.isText()) {
                        frame.textKeys.insert(existing.asText());
                    }
                }
            }
            if (!frame.textKeys.insert(key.asText()).second) {
                fail("duplicate key " + key.asText());
            }
            return;
        }
        // Compares resolved values, not spelling, so 1 and 0x1 clash. Keys that are not text take
        // this scan at any mapping size.
        for (const auto& [existing, unused] : entries) {
            bool same = key.isText() ? existing.isText() && existing.asText() == key.asText()
                                     : existing == key;
            if (same) {
                fail(key.isText() ? "duplicate key " + key.asText() : "duplicate key");
            }
        }
    }

    std::unique_ptr<yaml_parser_t, ParserDeleter> parser_;
    std::vector<Frame> stack_;
    // Each anchor's value with its countNodes result, so an alias learns its price without walking
    // the value again.
    std::map<std::string, std::pair<YamlValue, size_t>> anchors_;
    YamlValue root_;
    size_t nodes_ = 0;
    // Zero-based start line of the current event; YamlError adds one for its message.
    size_t line_ = 0;
};

}  // namespace

std::optional<YamlValue> loadYamlDocument(std::string_view text) {
    Composer composer(text);
    return composer.run();
}

}  // namespace tessaline::platform
