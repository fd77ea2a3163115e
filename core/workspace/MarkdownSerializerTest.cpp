/*
 * Checks that content items written as YAML front matter plus a Markdown body come out byte for
 * byte as expected and read back as the same values. Most tests start from minimalItem(), set the
 * fields under test, call serialize, and then compare the text or pass it to parseFrontMatter and
 * compare the parsed values. toAny links the two sides: it turns parsed YAML back into the
 * metadata type, so that whole metadata maps compare in one step. One test also hands the written
 * files to Python YAML libraries, so agreement does not rest on our own writer and reader alone.
 * The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "core/workspace/MarkdownSerializer.h"
#include "platform/json/Json.h"
#include "platform/yaml/YamlReader.h"
#include "testing/main/TempDir.h"

namespace tessaline::core {
namespace {

using platform::YamlValue;

// The text must be a valid UUID, because the parse result is dereferenced without a check and a
// mistyped literal would not show up as an ordinary test failure.
platform::Uuid uuid(const char* text) {
    return *platform::Uuid::parse(text);
}
// Has the same precondition as uuid(): the text must parse. Besides literals it receives dates
// built at run time, such as "0001-01-01" with a midnight suffix added.
platform::Instant instant(const char* text) {
    return *platform::parseISO8601(text);
}

// Sets the fields that the minimal expected text shows and leaves the optional ones unset, so a
// test sees extra lines just for what it adds. The id is given in upper case while the expected
// texts hold it in lower case, so the byte comparisons cover that change too.
ContentItem minimalItem() {
    ContentItem item{};
    item.id = uuid("0D3C9A52-7F1E-4B8A-9C2D-5E6F7A8B9C0D");
    item.contentId = "T-42";
    item.typeKey = "task";
    item.title = "Fix login";
    item.spaceType = "unit";
    item.spaceId = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
    item.version = 3;
    return item;
}

// The front-matter value as the metadata it came from, for comparing round trips.
AnyCodableValue toAny(const YamlValue& value) {
    // Sequences and mappings recurse, so a nested value is rebuilt from the leaves up. A timestamp
    // has no case of its own and lands in the default branch, which fails the test: metadata texts
    // that look like dates must come back as text, not as typed dates.
    switch (value.kind()) {
        case YamlValue::Kind::text:
            return value.asText();
        case YamlValue::Kind::integer:
            return value.asInt();
        case YamlValue::Kind::floating:
            return value.asDouble();
        case YamlValue::Kind::boolean:
            return value.asBool();
        case YamlValue::Kind::null:
            return nullptr;
        case YamlValue::Kind::sequence: {
            AnyCodableValue::Array array;
            for (const auto& element : value.asSequence()) {
                array.push_back(toAny(element));
            }
            return array;
        }
        case YamlValue::Kind::mapping: {
            AnyCodableValue::Object object;
            for (const auto& [key, element] : value.asMapping()) {
                // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
                // The "?" stands in for the bad key so that the walk can go on after the failure
                // is recorded.
                EXPECT_TRUE(key.isText());
                object.emplace(key.isText() ? key.asText() : "?", toAny(element));
            }
            return object;
        }
        default:
            ADD_FAILURE() << "unexpected kind";
            return nullptr;
    }
}

// Pins the whole layout at once: the order of the lines, the quoting, the blank line before the
// body and the newline after it. The title is quoted because ": " would otherwise start a nested
// mapping, and the date because a bare one would read back as a timestamp. The metadata map itself
// takes one indented line per key, while the values inside it use the bracketed one-line form, so
// the empty object becomes {}.
TEST(MarkdownSerializer, WorkedExampleIsByteExact) {
    ContentItem item = minimalItem();
    item.title = "Fix login: token timeout";
    item.slug = "fix-login";
    item.status = "in-progress";
    item.priority = "high";
    item.createdAt = instant("2025-03-01T10:20:30.123Z");
    item.metadata = Metadata{
        {"estimate", AnyCodableValue(5)},
        {"labels", AnyCodableValue(AnyCodableValue::Array{"auth", "p1: urgent"})},
        {"links", AnyCodableValue(AnyCodableValue::Object{})},
    };
    item.body = "The token expires after five minutes.";
    EXPECT_EQ(MarkdownSerializer::serialize(item),
              "---\n"
              "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
              "content_id: T-42\n"
              "type: task\n"
              "title: 'Fix login: token timeout'\n"
              "slug: fix-login\n"
              "status: in-progress\n"
              "priority: high\n"
              "created_date: '2025-03-01T10:20:30.123Z'\n"
              "version: 3\n"
              "space_type: unit\n"
              "space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\n"
              "metadata:\n"
              "  estimate: 5\n"
              "  labels: [auth, 'p1: urgent']\n"
              "  links: {}\n"
              "---\n"
              "\n"
              "The token expires after five minutes.\n");
}

TEST(MarkdownSerializer, MinimalAndFullItems) {
    ContentItem item = minimalItem();
    // An empty metadata map and an empty body leave no trace: there is no "metadata:" line, and
    // the text ends right after the closing dashes without the blank line that normally leads to a
    // body.
    item.metadata = Metadata{};
    item.body = "";
    const std::string minimal =
        "---\n"
        "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
        "content_id: T-42\n"
        "type: task\n"
        "title: Fix login\n"
        "version: 3\n"
        "space_type: unit\n"
        "space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\n"
        "---\n";
    EXPECT_EQ(MarkdownSerializer::serialize(item), minimal);

    // A slug that is set but empty is written as '', unlike an unset one, whose line is left out.
    // A reader can therefore tell the two apart.
    item.slug = "";
    item.assignedTo = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    item.dueDate = instant("2025-04-01T00:00:00Z");
    item.groupKey = "g1";
    item.createdBy = uuid("11111111-2222-4333-8444-555555555555");
    // Fractions are padded to three digits, so .4 is written as .400. The value is also copied to
    // archivedAt below, which has no line in the expected text; the same goes for idempotencyKey.
    item.updatedAt = instant("2025-03-02T01:02:03.4Z");
    item.updatedBy = item.createdBy;
    item.archivedAt = item.updatedAt;
    item.idempotencyKey = item.createdBy;
    item.version = -2;
    item.contentHash = "abc";
    // The writer adds its newline without trimming, so this body ends in two newlines in the file.
    // The reader trims the body and gives back "Body" without either of them, which means that
    // white space at the ends of a body does not survive a round trip.
    item.body = "Body\n";
    EXPECT_EQ(MarkdownSerializer::serialize(item),
              "---\n"
              "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
              "content_id: T-42\n"
              "type: task\n"
              "title: Fix login\n"
              "slug: ''\n"
              "assigned_to: aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\n"
              "due_date: '2025-04-01T00:00:00.000Z'\n"
              "group_key: g1\n"
              "created_by: 11111111-2222-4333-8444-555555555555\n"
              "updated_date: '2025-03-02T01:02:03.400Z'\n"
              "version: -2\n"
              "space_type: unit\n"
              "space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\n"
              "content_hash: abc\n"
              "---\n"
              "\n"
              "Body\n"
              "\n");
    auto parsed = MarkdownSerializer::parseFrontMatter(MarkdownSerializer::serialize(item));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frontMatter.at("version"), YamlValue::integer(-2));
    // The quotes around the written date make it text to the reader. Code that reads our own files
    // has to parse the date itself; a date typed without quotes arrives as a timestamp instead.
    EXPECT_EQ(parsed->frontMatter.at("due_date"), YamlValue::text("2025-04-01T00:00:00.000Z"));
    EXPECT_EQ(parsed->body, "Body");
}

// Covers the choice between three forms. A text stays bare where it reads back as that text, takes
// single quotes where YAML would give it another meaning, and takes double quotes where it holds
// line breaks or characters that need an escape. In single quotes an inner quote is doubled, so
// it's: done becomes 'it''s: done'. In double quotes it stays as it is, but a backslash is
// doubled. A tab alone is kept raw inside single quotes.
TEST(MarkdownSerializer, ScalarQuoting) {
    struct Case {
        const char* text;
        const char* written;
    };
    // Near misses come in pairs that show where the line runs. YAML 1.1 counts an underscore among
    // the digits, so 0x_ passes for a number and is quoted, while 0x has no digits and stays bare.
    // It also reads 12:30 as base 60, which gives 12 * 60 + 30 = 750, so that text needs quotes;
    // 1.2.3 fits no number form and needs none.
    const Case cases[] = {
        // forms the format always had
        {"in-progress", "in-progress"},
        {"Fix the login page", "Fix the login page"},
        {"-x", "-x"},
        {"a - b", "a - b"},
        {"50% done", "50% done"},
        {"x!", "x!"},
        {"café", "café"},
        {"", "''"},
        {"it's: done", "'it''s: done'"},
        {"#1", "'#1'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"12:30", "'12:30'"},
        // values that did not read back as the same text
        {"yes", "'yes'"},
        {"Off", "'Off'"},
        {"123", "'123'"},
        {"0x1F", "'0x1F'"},
        {"1.5", "'1.5'"},
        {".inf", "'.inf'"},
        {"null", "'null'"},
        {"~", "'~'"},
        {"<<", "'<<'"},
        {"2025-03-01", "'2025-03-01'"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"[x]", "'[x]'"},
        {"{x}", "'{x}'"},
        {"&anchor", "'&anchor'"},
        {"*star", "'*star'"},
        {"!tag", "'!tag'"},
        {"|pipe", "'|pipe'"},
        {">fold", "'>fold'"},
        {"%pct", "'%pct'"},
        {"- item", "'- item'"},
        {"-", "'-'"},
        {"? q", "'? q'"},
        {"@at", "'@at'"},
        {"`tick", "'`tick'"},
        {",comma", "',comma'"},
        {"line\nbreak", "\"line\\nbreak\""},
        {"it's\r\n", "\"it's\\r\\n\""},
        {"bell\x07 \\", "\"bell\\x07 \\\\\""},
        {"nel\xc2\x85", "\"nel\\N\""},
        {"ls\xe2\x80\xa8", "\"ls\\L\""},
        {"bom\xef\xbb\xbf", "\"bom\\uFEFF\""},
        // texts other YAML readers type, whatever the size or validity
        {"9223372036854775808", "'9223372036854775808'"},
        {"-99999999999999999999", "'-99999999999999999999'"},
        {"1000-01-01", "'1000-01-01'"},
        {"2025-02-30", "'2025-02-30'"},
        {"2025-13-45 25:61:61.5 +99", "'2025-13-45 25:61:61.5 +99'"},
        {"0x_", "'0x_'"},
        {"0b_", "'0b_'"},
        {"0999", "'0999'"},
        {"=", "'='"},
        {"y", "'y'"},
        {"N", "'N'"},
        {"a\tb", "'a\tb'"},
        // look-alikes every reader takes as text keep their bare form
        {"1.2.3", "1.2.3"},
        {"0x", "0x"},
        {"0:30", "'0:30'"},
        {"2025-03", "2025-03"},
        {"2025-03-01x", "2025-03-01x"},
        {"==", "=="},
        {"yep", "yep"},
        {"a?b", "a?b"},
        {"?x", "?x"},
        {"e5", "e5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The view is built explicitly because a plain char pointer converts to bool more readily
        // than to string_view, and formatScalar takes a bool as well. A row could then be
        // formatted as "true".
        EXPECT_EQ(MarkdownSerializer::formatScalar(std::string_view(c.text)), c.written);
    }
    // The exact integer type matters for a similar reason: a plain int converts to std::int64_t
    // and to bool equally well, which leaves an overloaded call ambiguous.
    EXPECT_EQ(MarkdownSerializer::formatScalar(std::int64_t{-7}), "-7");
    EXPECT_EQ(MarkdownSerializer::formatScalar(true), "true");
}

// Floating-point values keep a decimal point in every finite form, so 2.0 does not turn into the
// integer 2 on the way back. The exponent form has one too: 1e-05 is written 1.0e-05, since YAML
// 1.1 readers take an exponent without a point as text. The digits are as many as the value needs
// to read back exactly, as 0.1 + 0.2 shows with 0.30000000000000004.
TEST(MarkdownSerializer, MetadataValues) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        AnyCodableValue value;
        const char* written;
    };
    // The rows on either side of the switch to exponents are 123456789012345.0, written out in
    // full, and 1e16, written as 1.0e+16. Inside brackets the quoting is stricter than for a lone
    // value, because commas and brackets have a meaning there: ?x stays bare on its own but is
    // quoted in a list. Object keys come out sorted, so b, a is written as a, b.
    const Case cases[] = {
        {AnyCodableValue(2.0), "2.0"},
        {AnyCodableValue(0.25), "0.25"},
        {AnyCodableValue(1e-05), "1.0e-05"},
        {AnyCodableValue(-2.5e-07), "-2.5e-07"},
        {AnyCodableValue(-1234.5), "-1234.5"},
        {AnyCodableValue(1e16), "1.0e+16"},
        {AnyCodableValue(1.5e300), "1.5e+300"},
        {AnyCodableValue(123456789012345.0), "123456789012345.0"},
        {AnyCodableValue(0.1 + 0.2), "0.30000000000000004"},
        {AnyCodableValue(inf), ".inf"},
        {AnyCodableValue(-inf), "-.inf"},
        {AnyCodableValue(std::nan("")), ".nan"},
        {AnyCodableValue(2), "2"},
        {AnyCodableValue(false), "false"},
        {AnyCodableValue(nullptr), "null"},
        {AnyCodableValue(AnyCodableValue::Array{}), "[]"},
        {AnyCodableValue(AnyCodableValue::Array{AnyCodableValue::Array{1, "a,b"}, nullptr}),
         "[[1, 'a,b'], null]"},
        {AnyCodableValue(AnyCodableValue::Object{{"b", 1}, {"a", AnyCodableValue::Object{}}}),
         "{a: {}, b: 1}"},
        {AnyCodableValue(AnyCodableValue::Array{"?x", "x]", "{"}), "['?x', 'x]', '{']"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        // Compares the written text rather than a value read back, since NaN is not equal to
        // itself and its row could not pass a comparison of values.
        EXPECT_EQ(MarkdownSerializer::formatValue(c.value), c.written);
    }
}

TEST(MarkdownSerializer, MetadataKeysSortedAndQuoted) {
    ContentItem item = minimalItem();
    // The last accented key and the "e" with a combining accent look the same but are different
    // bytes, and both must survive as separate keys. Plain byte order would put the combining form
    // before "f", as it starts with the byte of "e". The expected order places it after "zeta",
    // next to its composed twin.
    item.metadata =
        Metadata{{"zeta", 1}, {"yes", 2}, {"a: b", 3}, {"e\xcc\x81", 4}, {"\xc3\xa9", 5}, {"f", 6}};
    std::string text = MarkdownSerializer::serialize(item);
    // The search text runs from the "metadata:" line to the closing dashes, so an extra, missing
    // or misplaced key makes it fail even though the rest of the file is not compared.
    EXPECT_NE(text.find("metadata:\n"
                        "  'a: b': 3\n"
                        "  f: 6\n"
                        "  'yes': 2\n"
                        "  zeta: 1\n"
                        "  e\xcc\x81: 4\n"
                        "  \xc3\xa9: 5\n"
                        "---\n"),
              std::string::npos)
        << text;
}

// Keys were always written bare; those that read back as themselves that way
// keep their old form, the others are quoted like values.
TEST(MarkdownSerializer, MetadataKeysKeepTheirBareFormWhereItReadsBack) {
    struct Case {
        const char* key;
        const char* line;
    };
    // A colon ends a key just where white space follows it, so ns:key stays bare and key: becomes
    // key:: with the second colon as the separator, while a: b needs quotes. In the same way #
    // starts a comment only at the start or after a space, which leaves c# bare but not a #b. A
    // quote mark matters in first place and not further in: it's stays bare, and 'q' turns into
    // '''q'''.
    const Case cases[] = {
        {"ns:key", "  ns:key: 1\n"}, {"http://x", "  http://x: 1\n"}, {"c#", "  c#: 1\n"},
        {"it's", "  it's: 1\n"},     {"say\"x\"", "  say\"x\": 1\n"}, {"a: b", "  'a: b': 1\n"},
        {"key:", "  key:: 1\n"},     {"a #b", "  'a #b': 1\n"},       {"#x", "  '#x': 1\n"},
        {"'q'", "  '''q''': 1\n"},   {"\"q", "  '\"q': 1\n"},         {":x", "  :x: 1\n"},
        {"", "  '': 1\n"},           {"x:\n", "  \"x:\\n\": 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ContentItem item = minimalItem();
        item.metadata = Metadata{{c.key, 1}};
        std::string text = MarkdownSerializer::serialize(item);
        // Anchored at both ends like the search in the previous test, so the line must be the
        // whole of the metadata block.
        EXPECT_NE(text.find(std::string("metadata:\n") + c.line + "---\n"), std::string::npos)
            << text;
        auto parsed = MarkdownSerializer::parseFrontMatter(text);
        ASSERT_TRUE(parsed);
        // The text above shows that the form is the old one; this shows that the form is right,
        // since the key must read back as the exact text it was made from.
        EXPECT_EQ(toAny(parsed->frontMatter.at("metadata")), AnyCodableValue(*item.metadata));
    }
}

TEST(MarkdownSerializer, HostileValuesRoundTrip) {
    // The last two entries are 1500 and 1101 characters long. YAML limits an ordinary one-line key
    // to 1024 characters, so as keys they test that the writer and the reader agree beyond that
    // limit. Entries such as "---" and "two\n\nlines" matter for another reason: the end of the
    // front matter is found by a line of dashes, so no text may put such a line, or a raw line
    // break, into the block.
    const std::vector<std::string> hostile = {"",
                                              " ",
                                              "yes",
                                              "No",
                                              "ON",
                                              "123",
                                              "-1",
                                              "0o17",
                                              "1:30",
                                              "1e5",
                                              ".5",
                                              "null",
                                              "~",
                                              "<<",
                                              "2025-03-01",
                                              "2025-03-01T10:20:30Z",
                                              " lead",
                                              "trail ",
                                              "\tboth\t",
                                              "it's",
                                              "say \"hi\"",
                                              "a: b",
                                              "a #b",
                                              "#x",
                                              "key:",
                                              "[x",
                                              "]x",
                                              "{x",
                                              "}x",
                                              "&a",
                                              "*a",
                                              "!a",
                                              "|a",
                                              ">a",
                                              "%a",
                                              "@a",
                                              "`a",
                                              "- a",
                                              "-",
                                              "--- x",
                                              "---",
                                              "...",
                                              "? x",
                                              "?",
                                              ",",
                                              "a,b",
                                              "line\nbreak",
                                              "\n",
                                              "two\n\nlines",
                                              "cr\rlf\r\n",
                                              "tab\tin",
                                              "back\\slash",
                                              "\x01\x1f\x7f",
                                              "\xc2\x80\xc2\x9f",
                                              "nel\xc2\x85",
                                              "ls\xe2\x80\xa8ps\xe2\x80\xa9",
                                              "\xef\xbb\xbf"
                                              "bom",
                                              "non\xef\xbf\xbe",
                                              "émoji 🎉",
                                              "日本語",
                                              "a\xcc\x81",
                                              "\"",
                                              "'",
                                              "''",
                                              "\\n",
                                              std::string(1500, 'k'),
                                              "x" + std::string(1100, ':')};
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        ContentItem item = minimalItem();
        item.title = text;
        item.slug = text;
        item.status = text;
        item.contentHash = text;
        // Puts the text in each position with its own quoting rules: as a key and a value in the
        // indented block, as a list element, and as a key and a value inside brackets. A quoting
        // mistake that shows up in one position alone is still caught.
        item.metadata = Metadata{
            {text, AnyCodableValue(text)},
            {"list", AnyCodableValue(
                         AnyCodableValue::Array{text, 1, AnyCodableValue::Object{{text, text}}})},
            {"nested",
             AnyCodableValue(AnyCodableValue::Object{{text, AnyCodableValue::Array{text}}})},
        };
        auto parsed = MarkdownSerializer::parseFrontMatter(MarkdownSerializer::serialize(item));
        ASSERT_TRUE(parsed) << MarkdownSerializer::serialize(item);
        const FrontMatter& fm = parsed->frontMatter;
        // These fields are written by the item part of the serializer rather than as metadata, so
        // they are compared directly with a text value. That also proves that "123" or "yes" did
        // not come back as a number or a boolean.
        for (const char* key : {"title", "slug", "status", "content_hash"}) {
            EXPECT_EQ(fm.at(key), YamlValue::text(text)) << key;
        }
        EXPECT_EQ(toAny(fm.at("metadata")), AnyCodableValue(*item.metadata));
    }
}

// Every short text over an alphabet of YAML's special characters reads back
// as itself, wherever the writer puts it.
TEST(MarkdownSerializer, ShortTextsOverSpecialCharactersRoundTrip) {
    // Holds 37 entries, some of them longer than one byte, such as the no-break space and the
    // byte-order mark. All ordered pairs make 37 * 37 = 1369 texts.
    const std::vector<std::string> alphabet = {
        " ",  "\t", "-", "?", ":", "#", "'", "\"", "[",        "]",        "{",           "}", ",",
        "&",  "*",  "!", "|", ">", "%", "@", "`",  "a",        "1",        ".",           "~", "\n",
        "\\", "<",  "y", "0", "e", "_", "+", "=",  "\xc3\xa9", "\xc2\xa0", "\xef\xbb\xbf"};
    size_t checked = 0;
    // An ASSERT inside this lambda returns from the lambda and not from the test, so the loops go
    // on after a failure. The counter goes up at the very end, and the total checked at the bottom
    // therefore also shows whether texts dropped out on the way. The fixed key "o" cannot clash
    // with a text under test, because neither alphabet contains that letter.
    auto check = [&](const std::string& text) {
        ContentItem item = minimalItem();
        item.title = text;
        item.metadata = Metadata{{text, AnyCodableValue::Array{text}},
                                 {"o", AnyCodableValue::Object{{text, text}}}};
        auto parsed = MarkdownSerializer::parseFrontMatter(MarkdownSerializer::serialize(item));
        ASSERT_TRUE(parsed) << "[" << text << "]\n" << MarkdownSerializer::serialize(item);
        ASSERT_EQ(parsed->frontMatter.at("title"), YamlValue::text(text)) << "[" << text << "]";
        ASSERT_EQ(toAny(parsed->frontMatter.at("metadata")), AnyCodableValue(*item.metadata))
            << "[" << text << "]\n"
            << MarkdownSerializer::serialize(item);
        ++checked;
    };
    for (const auto& a : alphabet) {
        for (const auto& b : alphabet) {
            check(a + b);
        }
    }
    // Triples over the characters that change meaning by position.
    const std::vector<std::string> positional = {" ", "-", "?", ":",  "#", "[", ",", "!",
                                                 "a", "1", ".", "\n", "<", "e", "_", "'"};
    for (const auto& a : positional) {
        for (const auto& b : positional) {
            for (const auto& c : positional) {
                check(a + b + c);
            }
        }
    }
    // 1369 pairs and 4096 triples make 5465. The 4096 is a literal, so it has to change with the
    // positional list, while the pair count follows the alphabet by itself.
    EXPECT_EQ(checked, alphabet.size() * alphabet.size() + 4096);
}

// Item files are read by agents and scripts with ordinary YAML libraries. Each
// value below, written by us, must read back as the same value in a YAML 1.1
// reader (PyYAML) and a YAML 1.2 core-schema reader (ruamel.yaml), both from
// scripts/install-deps.
TEST(MarkdownSerializer, OtherYamlReadersReadTheSameValues) {
    const std::vector<std::string> texts = {
        // numbers of any size, radix prefixes without digits
        "9223372036854775807", "9223372036854775808", "-9223372036854775809",
        "123456789012345678901234567890", "0x_", "0b_", "0o7", "0x1F", "0999", "+1", "1_000", "1e5",
        "1.0e5", "1.5e-3", "1.", ".5", "1:30", "190:20:30.15", "0:30", "1.2.3",
        // dates and times, inside and outside our clock's range, possible or not
        "1000-01-01", "0001-01-01", "0000-01-01", "9999-12-31", "2025-02-30", "2025-02-28",
        "2025-1-5 1:02:03", "2025-02-30T10:00:00Z", "2025-03-01T10:20:30.5+01:00",
        "2025-03-01 10:20:30 -5", "2025-03",
        // booleans, nulls, the value and merge keys
        "y", "Y", "n", "N", "yes", "Off", "TRUE", "~", "null", "=", "<<",
        // tabs, question marks
        "a\tb", "\ttab", "tab\t", "x\t: y", "a?b", "?x", "what?", "a, b?",
        // ordinary texts
        "in-progress", "Fix login: token timeout", "T-42", "café", "", "it's"};
    // These are attached one by one to the first ten texts below, so the list must not grow longer
    // than the texts or its tail would go untested. Infinity and NaN are left out because JSON,
    // which carries the results back, has no form for them.
    const std::vector<double> doubles = {
        1e-05, 1e16, -2.5e-07, 1.5e300, 0.1, 1e-4, 0.25, 5e-324, 1.7976931348623157e308, 123456.0};

    testsupport::TempDir dir;
    // The script takes the YAML version and the file names, and prints one JSON array with a
    // result per file in the order given. A value of a type we did not write, such as a date,
    // becomes a string that starts with "not text:", so it fails the comparison and says why. A
    // file that cannot be loaded becomes a message in its place, which keeps later results at
    // their index. The front matter is cut out at the dashes followed by a newline, so no text in
    // the list may contain that sequence.
    const std::string script = R"(
import json, math, sys
if sys.argv[1] == '1.1':
    import yaml
    load = yaml.safe_load
else:
    from ruamel.yaml import YAML
    load = YAML(typ='safe', pure=True).load
def plain(v):
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float) and math.isfinite(v):
        return v
    if isinstance(v, list):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {k if isinstance(k, str) else 'not text: ' + repr(k): plain(x) for k, x in v.items()}
    return 'not text: ' + type(v).__name__ + ' ' + repr(v)
read = []
for name in sys.argv[2:]:
    front = open(name, encoding='utf-8').read().split('---\n')[1]
    try:
        data = load(front)
        read.append({'title': plain(data['title']), 'metadata': plain(data['metadata'])})
    except Exception as error:
        read.append('not read: ' + str(error))
print(json.dumps(read))
)";
    testsupport::writeFile(dir / "read.py", script);

    std::vector<std::string> written;
    std::vector<AnyCodableValue> expected;
    std::string files;
    for (size_t at = 0; at < texts.size(); ++at) {
        const std::string& text = texts[at];
        ContentItem item = minimalItem();
        item.title = text;
        // The same map goes into the item and into the expected result, so the two cannot drift
        // apart when a case is added.
        AnyCodableValue::Object metadata{
            {"text", text},
            {"in_list", AnyCodableValue::Array{text, 1}},
            {"in_object", AnyCodableValue::Object{{text, text}}},
        };
        // An empty text is left out as a key at this level, but it is still tried as one inside
        // "in_object".
        if (!text.empty()) {
            metadata.emplace(text, text);
        }
        if (at < doubles.size()) {
            metadata.emplace("double", doubles[at]);
            metadata.emplace("doubles", AnyCodableValue::Array{doubles[at], -doubles[at]});
        }
        item.metadata = metadata;
        written.push_back(MarkdownSerializer::serialize(item));
        // Has the shape the script prints, title and metadata, and the same index as the file,
        // which is what the comparison at the end relies on.
        expected.push_back(AnyCodableValue::Object{{"title", text}, {"metadata", metadata}});

        // Our own reader goes first. If it already fails here, the writer or the reader in this
        // program is at fault, and the Python run would add nothing.
        auto parsed = MarkdownSerializer::parseFrontMatter(written.back());
        ASSERT_TRUE(parsed) << written.back();
        EXPECT_EQ(parsed->frontMatter.at("title"), YamlValue::text(text));
        EXPECT_EQ(toAny(parsed->frontMatter.at("metadata")), AnyCodableValue(metadata));

        std::string file = (dir / ("item" + std::to_string(at) + ".md")).string();
        testsupport::writeFile(file, written.back());
        // The quotes keep a path with spaces in one piece when the shell splits the command line.
        files += " '" + file + "'";
    }
    // Both runs read the same files, since the writer has one output for all readers. The results
    // file is overwritten by the second run, so each pass must finish its comparison before the
    // next begins.
    for (const char* version : {"1.1", "1.2"}) {
        SCOPED_TRACE(version);
        // Debian's interpreter, which sees the Debian packages.
        std::string command = std::string("/usr/bin/python3 '") + (dir / "read.py").string() +
                              "' " + version + files + " > '" + (dir / "out.json").string() +
                              "' 2> '" + (dir / "err.txt").string() + "'";
        // The script catches errors in single files itself, so a non-zero status points to the
        // interpreter, a library that is not installed or the script as a whole. What it printed
        // to the error file is shown with the failure.
        ASSERT_EQ(std::system(command.c_str()), 0)
            << testsupport::readFile(dir / "err.txt") << "(run scripts/install-deps)";
        // Numbers keep their kind on this path: Python prints the float 123456.0 with its point,
        // so it does not return as an integer.
        AnyCodableValue read =
            AnyCodableValue::fromJson(platform::parseJson(testsupport::readFile(dir / "out.json")));
        // Stops the test when the counts differ, because the loop below indexes the array by the
        // number of files written.
        ASSERT_EQ(read.asArray().size(), written.size());
        for (size_t at = 0; at < written.size(); ++at) {
            EXPECT_EQ(read.asArray()[at], expected[at])
                << written[at] << read.asArray()[at].toJson().dump();
        }
    }
}

// Every item decoded from JSON has a file that reads back: metadata values
// nest as deep as the JSON side accepts.
TEST(MarkdownSerializer, MetadataAsDeepAsJSONAllowsReadsBack) {
    // Builds from the inside out around the number 1: level 0 gives {"k": 1}, level 1 gives [{"k":
    // 1}], and so on to the limit. Alternating the two makes both kinds of container nest. In the
    // file the value sits below the document's own mapping and the metadata mapping, so the YAML
    // reader has to accept two levels more than the JSON limit.
    platform::Json deepest = 1;
    for (int level = 0; level < platform::kMaxJsonDepth; ++level) {
        deepest = level % 2 ? platform::Json::array({std::move(deepest)})
                            : platform::Json::object({{"k", std::move(deepest)}});
    }
    ContentItem item = minimalItem();
    item.metadata = Metadata{{"deep", AnyCodableValue::fromJson(deepest)}};
    auto parsed = MarkdownSerializer::parseFrontMatter(MarkdownSerializer::serialize(item));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(toAny(parsed->frontMatter.at("metadata")), AnyCodableValue(*item.metadata));
}

TEST(ParseFrontMatter, Cases) {
    // The name appears in the trace when a row fails. The body is compared just for readable rows,
    // so it is left empty in the others.
    struct Case {
        const char* name;
        std::string text;
        bool readable;
        std::string body;
    };
    // The two dashed lines follow different rules. The opening one may come after white space or a
    // byte-order mark and need only begin with three dashes, so ---- and --- x both pass. The
    // closing one must be exactly three dashes once blanks at its ends are removed. The first such
    // line ends the front matter, and later ones belong to the body. What lies between must be a
    // mapping with distinct text keys; yes: x is refused because the reader takes that key as a
    // boolean. Line endings inside the body are kept as they are.
    const Case cases[] = {
        {"plain", "---\ntitle: x\n---\n\nBody\n", true, "Body"},
        {"leading white space", " \n\t---\ntitle: x\n---\nBody", true, "Body"},
        {"text before", "hello\n---\ntitle: x\n---\n", false, ""},
        {"four dashes open", "----\ntitle: x\n---\n", true, ""},
        {"dashes with text open", "--- x\ntitle: x\n---\n", true, ""},
        {"closing with blanks", "---\ntitle: x\n  ---\t\n", true, ""},
        {"no closing", "---\ntitle: x\n", false, ""},
        {"single line", "---", false, ""},
        {"empty front matter", "---\n---\nbody", false, ""},
        {"only comments", "---\n# note\n\n---\nbody", false, ""},
        {"not a mapping", "---\n- a\n---\n", false, ""},
        {"scalar document", "---\nhello\n---\n", false, ""},
        {"number key", "---\n1: x\n---\n", false, ""},
        {"boolean key", "---\nyes: x\n---\n", false, ""},
        {"null key", "---\n~: x\n---\n", false, ""},
        {"duplicate key", "---\ntitle: a\ntitle: b\n---\n", false, ""},
        {"syntax error", "---\ntitle: [a\n---\n", false, ""},
        {"body with dashes", "---\ntitle: x\n---\n\nA\n---\nB\n\n", true, "A\n---\nB"},
        {"body trimmed", "---\ntitle: x\n---\n\n\n  Body  \n\n", true, "Body"},
        {"crlf", "---\r\ntitle: x\r\n---\r\n\r\nLine 1\r\nLine 2\r\n", true, "Line 1\r\nLine 2"},
        {"byte-order mark", "\xef\xbb\xbf---\ntitle: x\n---\nBody", true, "Body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = MarkdownSerializer::parseFrontMatter(c.text);
        ASSERT_EQ(parsed.has_value(), c.readable);
        if (parsed) {
            // Every readable row therefore needs the line "title: x", including new ones.
            EXPECT_EQ(parsed->frontMatter.at("title"), YamlValue::text("x"));
            EXPECT_EQ(parsed->body, c.body);
        }
    }
}

// An item's dates anywhere in the years 0001-9999 come back from its file as
// the instants written, to the millisecond the file holds; a date a member
// types bare reads as a timestamp across the same range.
TEST(MarkdownSerializer, DatesFromYearOneToNineThousandNineHundredNinetyNineRoundTrip) {
    // Beside the ends of the range, the list has values around 1970 and two, in 1677 and 2262,
    // that fall just beyond what a signed 64-bit count of nanoseconds from 1970 can hold. Code
    // that passes through such a count would wrap around on them.
    const char* texts[] = {"0001-01-01T00:00:00.000Z", "0999-12-31T23:59:59.999Z",
                           "1677-09-21T00:12:43.145Z", "1969-12-31T23:59:59.999Z",
                           "2262-04-11T23:47:16.855Z", "2300-01-01T00:00:00.000Z",
                           "9999-12-31T00:00:00.000Z", "9999-12-31T23:59:59.999Z"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ContentItem item = minimalItem();
        item.dueDate = instant(text);
        // The extra microseconds must be dropped by rounding down, not towards zero. For
        // 1969-12-31T23:59:59.999Z the sum is one microsecond before 1970: rounding down gives
        // .999 again, whereas rounding towards zero would give 1970-01-01T00:00:00.000Z.
        item.createdAt = instant(text) + std::chrono::microseconds{999};
        item.updatedAt = instant(text);
        std::string file = MarkdownSerializer::serialize(item);
        EXPECT_NE(file.find("due_date: '" + std::string(text) + "'\n"), std::string::npos) << file;
        auto parsed = MarkdownSerializer::parseFrontMatter(file);
        ASSERT_TRUE(parsed);
        for (const char* key : {"due_date", "created_date", "updated_date"}) {
            const YamlValue& value = parsed->frontMatter.at(key);
            ASSERT_TRUE(value.isText()) << key;
            // The parse result is compared whole, without dereferencing it, so a date that fails
            // to parse shows as a mismatch.
            EXPECT_EQ(platform::parseISO8601(value.asText()), instant(text)) << key;
        }

        // The first ten characters are the date, for example "0999-12-31". Written without quotes
        // it must resolve to midnight UTC of that day, whatever time the full text had.
        std::string bare = std::string(text).substr(0, 10);
        auto typed = MarkdownSerializer::parseFrontMatter("---\ndue_date: " + bare + "\n---\n");
        ASSERT_TRUE(typed);
        EXPECT_EQ(typed->frontMatter.at("due_date"),
                  YamlValue::timestamp(instant((bare + "T00:00:00Z").c_str())));
    }
}

// Shows that parseFrontMatter does not convert values to the types an item field expects. A title
// typed as yes arrives as a boolean and a bare date as a timestamp, so the caller has to deal with
// each kind. Files we write avoid this by quoting such texts.
TEST(ParseFrontMatter, TypesAsTheReaderResolvesThem) {
    auto parsed = MarkdownSerializer::parseFrontMatter(
        "---\ntitle: yes\nversion: 3\ndue_date: 2025-03-01\nn: ~\nmetadata:\n  a: [1, x]\n---\n");
    ASSERT_TRUE(parsed);
    const FrontMatter& fm = parsed->frontMatter;
    EXPECT_EQ(fm.at("title"), YamlValue::boolean(true));
    EXPECT_EQ(fm.at("version"), YamlValue::integer(3));
    EXPECT_EQ(fm.at("due_date").kind(), YamlValue::Kind::timestamp);
    EXPECT_TRUE(fm.at("n").isNull());
    EXPECT_TRUE(fm.at("metadata").isMapping());
}

}  // namespace
}  // namespace tessaline::core
