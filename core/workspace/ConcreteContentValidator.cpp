/*
 * Decides whether an item file's front matter can be accepted, and compares a file with its
 * recorded hash. Both paths read through readUtf8, which throws when the content cannot be taken
 * as text, while problems in the fields are gathered as reasons in a ValidationResult. A caller
 * must therefore expect an exception as well as an invalid result. Validation does not move a bad
 * file; that is a separate call to quarantine with the reasons.
 */
#include "core/workspace/ConcreteContentValidator.h"

#include <optional>
#include <system_error>

#include "core/model/BuiltInContentTypes.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"
#include "platform/text/TextTrim.h"
#include "platform/text/Unicode.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {

// Throws filesystem_error both when readItemFile yields nothing and when the bytes are not UTF-8,
// so the parser and the hash get valid text.
std::string readUtf8(const fs::path& file) {
    std::optional<std::string> bytes = readItemFile(file);
    if (!bytes) {
        throw fs::filesystem_error("not a regular file", file,
                                   std::make_error_code(std::errc::invalid_argument));
    }
    std::string text = std::move(*bytes);
    if (!platform::isValidUtf8(text)) {
        throw fs::filesystem_error("file is not UTF-8 text", file,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

// A field counts only when the reader typed it as text; a second key is
// tried when the first yields none.
std::optional<std::string> textField(const FrontMatter& fields, const char* key,
                                     const char* alternative = nullptr) {
    // A null alternative ends the loop after the first key. With created_by: 12 and created-by: x,
    // the number is passed over and "x" is returned; if both are text, the first key wins.
    for (const char* name : {key, alternative}) {
        if (!name) {
            break;
        }
        auto found = fields.find(name);
        if (found != fields.end() && found->second.isText()) {
            return found->second.asText();
        }
    }
    return std::nullopt;
}

// Fractional seconds may be present or not: 10:20:30.123Z and 10:20:30Z both pass after a date and
// a "T". The text 2025-03-01 alone does not, nor does a space in place of the "T".
bool isValidDate(const std::string& text) {
    return platform::parseISO8601(text, platform::FractionRule::optional).has_value();
}

}  // namespace

ConcreteContentValidator::ConcreteContentValidator(const fs::path& workspaceRoot)
    : ConcreteContentValidator(std::make_shared<QuarantineManager>(workspaceRoot)) {}

// The type, status and priority tables are taken once here and are const afterwards. The
// quarantine manager may be shared with the caller.
ConcreteContentValidator::ConcreteContentValidator(
    std::shared_ptr<QuarantineManager> quarantineManager)
    : knownTypeKeys(builtin::knownTypeKeys()),
      validStatuses(builtin::validStatuses()),
      validPriorities(builtin::validPriorities()),
      quarantineManager(std::move(quarantineManager)) {}

ValidationResult ConcreteContentValidator::validateFile(const fs::path& file) {
    std::error_code ec;
    // With the error code, a path whose status cannot be read counts as not existing instead of
    // throwing.
    if (!fs::exists(file, ec)) {
        return ValidationResult::invalid({"File does not exist: " + file.filename().string()});
    }
    // A directory passes the existence test above and fails here, with an exception and not a
    // reason.
    auto parsed = MarkdownSerializer::parseFrontMatter(readUtf8(file));
    if (!parsed) {
        return ValidationResult::invalid({"Missing or invalid YAML frontmatter"});
    }
    // Refers into parsed, which has to outlive every lookup below.
    const FrontMatter& fields = parsed->frontMatter;
    std::vector<std::string> reasons;

    // The five header fields are checked independently, so one pass reports all their problems in
    // this fixed order. A value of another kind than text, such as an unquoted date, is reported
    // as missing.
    auto id = textField(fields, "id");
    if (!id) {
        reasons.push_back("Missing required field: id");
    } else if (!platform::Uuid::parse(*id)) {
        reasons.push_back("Invalid UUID for 'id': " + *id);
    }
    auto type = textField(fields, "type");
    if (!type) {
        reasons.push_back("Missing required field: type");
    } else if (!knownTypeKeys.contains(*type)) {
        reasons.push_back("Unknown content type: '" + *type +
                          "'. Must be one of: " + sortedListing(knownTypeKeys));
    }
    auto author = textField(fields, "created_by", "created-by");
    if (!author) {
        reasons.push_back("Missing required field: created_by");
    } else if (!platform::Uuid::parse(*author)) {
        reasons.push_back("Invalid UUID for 'created_by': " + *author);
    }
    auto created = textField(fields, "created_date", "created-date");
    if (!created) {
        reasons.push_back("Missing required field: created_date");
    } else if (!isValidDate(*created)) {
        reasons.push_back("Invalid ISO8601 date for 'created_date': " + *created);
    }
    auto updated = textField(fields, "updated_date", "updated-date");
    if (!updated) {
        reasons.push_back("Missing required field: updated_date");
    } else if (!isValidDate(*updated)) {
        reasons.push_back("Invalid ISO8601 date for 'updated_date': " + *updated);
    }
    // Nothing below runs unless the header is sound. The status check relies on this: it
    // dereferences type without testing it again.
    if (!reasons.empty()) {
        return ValidationResult::invalid(std::move(reasons));
    }

    auto title = textField(fields, "title");
    if (!title) {
        // Whitespace is trimmed just for this test. A numeric title such as 42 is not text and
        // counts as missing.
        reasons.push_back("Missing required field: title");
    } else if (platform::trimWhitespaceAndNewlines(*title).empty()) {
        reasons.push_back("Field 'title' must not be empty");
    }
    auto status = textField(fields, "status");
    auto statuses = validStatuses.find(*type);
    // Status is optional, and a type with no entry in the table accepts any status. Otherwise the
    // value must belong to this very type: "done" suits a task but not a goal.
    if (status && statuses != validStatuses.end() && !statuses->second.contains(*status)) {
        reasons.push_back("Invalid status '" + *status + "' for type '" + *type +
                          "'. Valid values: " + sortedListing(statuses->second));
    }
    auto priority = textField(fields, "priority");
    // Leaving priority out is fine, but an empty text is a value like any other and is refused
    // because it is not in the set.
    if (priority && !validPriorities.contains(*priority)) {
        reasons.push_back("Invalid priority '" + *priority +
                          "'. Valid values: " + sortedListing(validPriorities));
    }
    auto due = textField(fields, "due_date", "due-date");
    // A due date that the reader did not type as text is skipped, so an unquoted 2025-03-01 passes
    // while the quoted text 'soon' is reported.
    if (due && !isValidDate(*due)) {
        reasons.push_back("Invalid ISO8601 date for 'due_date': " + *due);
    }
    if (!reasons.empty()) {
        return ValidationResult::invalid(std::move(reasons));
    }
    return ValidationResult::valid();
}

bool ConcreteContentValidator::matchesContentHash(const ContentItem& item, const fs::path& file) {
    // With no recorded hash there is nothing to contradict, so the answer is true and the file is
    // not even opened.
    if (!item.contentHash) {
        return true;
    }
    // The digest covers the whole text, front matter included, and the comparison is exact. A
    // recorded hash in uppercase hex does not match.
    return platform::sha256Hex(readUtf8(file)) == *item.contentHash;
}

void ConcreteContentValidator::quarantine(const fs::path& file,
                                          const std::vector<std::string>& reasons) {
    quarantineManager->quarantine(file, reasons);
}

}  // namespace tessaline::core
