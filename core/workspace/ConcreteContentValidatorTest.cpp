/*
 * Writes small Markdown files to a temporary directory and compares the validator's complete
 * answer with the expected one, so the wording and the order of the reasons are both fixed by
 * these tests. A table covers the front matter rules, and separate tests cover files that cannot
 * be read, hash comparison and the hand-over to the quarantine manager.
 */
#include <gtest/gtest.h>

#include "core/workspace/ConcreteContentValidator.h"
#include "platform/fs/Sha256.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using namespace testsupport;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;

// A complete valid header without a title, to which cases add their own lines. The dates are
// quoted so that they are read as text, one with fractional seconds and one without.
const std::string kHeader =
    "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
    "type: task\n"
    "created_by: 11111111-2222-4333-8444-555555555555\n"
    "created_date: '2025-03-01T10:20:30.123Z'\n"
    "updated_date: '2025-03-01T10:20:30Z'\n";
// The message lists the types in sorted order, so a new built-in type has to be inserted at its
// alphabetical place here.
const char* kTypes =
    "decision, document, event, expense, goal, incident, log, meeting, note, profile, record, "
    "task";

class ValidatorTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Built from dir, so it must be declared after it.
    ConcreteContentValidator validator{dir.path()};

    // Every call overwrites the same file. Its place under tasks does not matter to the result:
    // the type is taken from the front matter.
    ValidationResult validate(const std::string& text) {
        writeFile(dir / "units/a/content/tasks/open/x.md", text);
        return validator.validateFile(dir / "units/a/content/tasks/open/x.md");
    }
};

TEST_F(ValidatorTest, MessagesInOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> reasons;
    };
    // An unrelated key makes the front matter parse, so all five header fields are reported. The
    // missing title is not, because header problems end the check first.
    const auto invalidHeader = std::vector<std::string>{
        "Missing required field: id", "Missing required field: type",
        "Missing required field: created_by", "Missing required field: created_date",
        "Missing required field: updated_date"};
    // Several cases rest on how a value is typed. In "bad header values", created_by: 12 is a
    // number, so the "x" under the hyphenated key is judged instead, and the unquoted created_date
    // counts as missing while the quoted updated-date is read and found invalid. The numeric title
    // there goes unreported, as does the nonsense status in "unknown type alone", since the header
    // already failed.
    const Case cases[] = {
        {"valid", "---\n" + kHeader + "title: Fix\nstatus: done\npriority: none\n---\nBody", {}},
        {"none of the keys", "---\nother: 1\n---\n", invalidHeader},
        {"empty front matter", "---\n---\n", {"Missing or invalid YAML frontmatter"}},
        {"no closing line", "---\n" + kHeader, {"Missing or invalid YAML frontmatter"}},
        {"bad header values",
         "---\nid: nope\ntype: tasks\ncreated_by: 12\ncreated-by: x\ncreated_date: 2025-03-01\n"
         "updated-date: '2025-03-01'\ntitle: 5\n---\n",
         {"Invalid UUID for 'id': nope",
          std::string("Unknown content type: 'tasks'. Must be one of: ") + kTypes,
          "Invalid UUID for 'created_by': x", "Missing required field: created_date",
          "Invalid ISO8601 date for 'updated_date': 2025-03-01"}},
        {"invalid creation date under the hyphenated key",
         "---\nid: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\ntype: note\n"
         "created_by: 11111111-2222-4333-8444-555555555555\ncreated-date: yesterday\n"
         "updated_date: '2025-03-01 10:20:30Z'\n---\n",
         {"Invalid ISO8601 date for 'created_date': yesterday",
          "Invalid ISO8601 date for 'updated_date': 2025-03-01 10:20:30Z"}},
        {"unknown type alone",
         "---\nid: 0D3C9A52-7F1E-4B8A-9C2D-5E6F7A8B9C0D\ntype: tasks\n"
         "created-by: 11111111-2222-4333-8444-555555555555\n"
         "created-date: '2025-03-01T10:20:30+02:00'\nupdated_date: '2025-03-01T10:20:30Z'\n"
         "status: nonsense\n---\n",
         {std::string("Unknown content type: 'tasks'. Must be one of: ") + kTypes}},
        {"title, status, priority",
         "---\n" + kHeader + "status: nonsense\npriority: urgent!\n---\n",
         {"Missing required field: title",
          "Invalid status 'nonsense' for type 'task'. Valid values: cancelled, done, "
          "in-progress, open",
          "Invalid priority 'urgent!'. Valid values: critical, high, low, medium, none"}},
        {"blank title",
         "---\n" + kHeader + "title: '  '\n---\n",
         {"Field 'title' must not be empty"}},
        {"numeric title",
         "---\n" + kHeader + "title: 42\n---\n",
         {"Missing required field: title"}},
        {"empty priority",
         "---\n" + kHeader + "title: x\npriority: ''\n---\n",
         {"Invalid priority ''. Valid values: critical, high, low, medium, none"}},
        {"due dates", "---\n" + kHeader + "title: x\ndue_date: 2025-03-01\n---\n", {}},
        {"bad due date",
         "---\n" + kHeader + "title: x\ndue-date: 'soon'\n---\n",
         {"Invalid ISO8601 date for 'due_date': soon"}},
        {"crlf", "---\r\n" + kHeader + "title: x\r\n---\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ValidationResult result = validate(c.text);
        // An empty list in the table stands for a valid file, which is compared with valid() and
        // not with an invalid result that has no reasons.
        if (c.reasons.empty()) {
            EXPECT_EQ(result, ValidationResult::valid())
                << ::testing::PrintToString(result.reasons());
        } else {
            EXPECT_EQ(result, ValidationResult::invalid(c.reasons))
                << ::testing::PrintToString(result.reasons());
        }
    }
}

TEST_F(ValidatorTest, StatusValidForAnotherTypeOnly) {
    std::string header = kHeader;
    // "type: task" is 10 characters long, so exactly that text is swapped and the rest of the
    // header stays valid.
    header.replace(header.find("type: task"), 10, "type: goal");
    EXPECT_EQ(validate("---\n" + header + "title: x\nstatus: done\n---\n"),
              ValidationResult::invalid({"Invalid status 'done' for type 'goal'. Valid values: "
                                         "achieved, in-progress, missed, not-started"}));
}

TEST_F(ValidatorTest, MissingUnreadableAndFolders) {
    // The parent folders do not exist either, and the message carries just the file name, not the
    // path.
    EXPECT_EQ(validator.validateFile(dir / "some/where/gone.md"),
              ValidationResult::invalid({"File does not exist: gone.md"}));
    // The byte E9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that the
    // following line break cannot continue.
    writeFile(dir / "latin1.md", "---\ntitle: caf\xe9\n---\n");
    EXPECT_THROW(validator.validateFile(dir / "latin1.md"), fs::filesystem_error);
    // The folder has a name like an item file and does exist, so it gets past the first check and
    // must fail on reading.
    fs::create_directories(dir / "folder.md");
    EXPECT_THROW(validator.validateFile(dir / "folder.md"), fs::filesystem_error);
}

TEST_F(ValidatorTest, MatchesContentHash) {
    ContentItem i = item("task", "T-1");
    // The item has no hash yet, so even a missing file matches. Once a hash is set, the same path
    // throws at the end of this test.
    EXPECT_TRUE(validator.matchesContentHash(i, dir / "missing.md"));
    writeFile(dir / "f.md", "text");
    i.contentHash = platform::sha256Hex("text");
    EXPECT_TRUE(validator.matchesContentHash(i, dir / "f.md"));
    // The same digest in uppercase must not match. The cast is needed because toupper is undefined
    // for negative char values.
    for (auto& c : *i.contentHash) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_FALSE(validator.matchesContentHash(i, dir / "f.md"));
    EXPECT_THROW(validator.matchesContentHash(i, dir / "missing.md"), fs::filesystem_error);
}

TEST_F(ValidatorTest, QuarantineGoesThroughItsManager) {
    writeFile(dir / "units/a/bad.md", "x");
    validator.quarantine(dir / "units/a/bad.md", {"r"});
    // The file keeps its path relative to the root below .quarantine, with a second file beside it
    // whose name gains ".quarantine" before the extension.
    EXPECT_TRUE(fs::exists(dir / ".quarantine/units/a/bad.md"));
    EXPECT_TRUE(fs::exists(dir / ".quarantine/units/a/bad.quarantine.md"));
    // The constructor that takes a path must have given its own manager that same root.
    EXPECT_EQ(validator.quarantineManager->workspaceRoot(), dir.path());
}

}  // namespace
}  // namespace tessaline::core
