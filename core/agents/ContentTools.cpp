/*
 * Carries out the agent's content tools on the Markdown files below the workspace root and answers
 * with a success or failure text. Creating an item checks the arguments, asks the injected
 * functions for the space's folder and the container, and writes a file that must not exist yet.
 * Reading, updating and archiving find the item by its id through one shared lookup. Update and
 * archive also share a loop that edits a copy of the text and replaces the file only if it is
 * still as it was read. Search and listing go through a scan that stops once enough files match.
 * After a write the change is recorded for the next sync, and a failure there only adds a warning.
 */
#include "core/agents/ContentTools.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>

#include "core/agents/ToolArguments.h"
#include "core/agents/WorkspaceScan.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/text/TextFunctions.h"
#include "platform/text/TextLine.h"
#include "platform/text/Unicode.h"
#include "platform/text/Utf8.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"
#include "platform/yaml/YamlScalar.h"

namespace tessaline::core {
namespace fs = std::filesystem;
namespace {

// Goes into created_by of each new item, as the tool takes no creator from its arguments.
constexpr const char* kNilCreator = "00000000-0000-0000-0000-000000000000";

// Tries at editing a file that a member keeps saving before the agent is
// told to try again.
constexpr int kRewriteAttempts = 3;

// Written in whole seconds, so two updates within one second leave the same updated_date.
std::string timeStamp(platform::Instant instant) {
    return platform::formatISO8601(instant, platform::FractionDigits::none);
}

// Carriage returns stay in the lines, so lines that are not edited keep
// their bytes when the text is joined again.
std::vector<std::string_view> splitLines(std::string_view text) {
    // The lines are views into the given text, which must outlive them and stay unchanged while
    // they are used.
    return platform::splitLines(text, platform::CarriageReturn::isText);
}

// Returns a view into the same text. "---\r" becomes "---", and a line of blanks alone becomes
// empty.
std::string_view trimBlanks(std::string_view line) {
    // A carriage return counts too, so files saved with CRLF line ends stay editable.
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// Index of the closing "---" line, which comes after the first line.
std::optional<std::size_t> closingDelimiter(const std::vector<std::string_view>& lines) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // The first match wins, so a "---" rule further down in the body is not taken for the
        // delimiter. The lines "---", "id: x", "---", "text", "---" give 2.
        if (trimBlanks(lines[i]) == "---")
            return i;
    }
    return std::nullopt;
}

// Worded as a reason, since it is placed after "Failed to update: " or "Failed to archive: ".
constexpr std::string_view kNoFrontMatter =
    "the file has no closing \"---\" line, so it has no front matter to change";

// The value is quoted whatever it holds, so a title such as true or a: b is read back as text and
// not as a boolean or a mapping. The key is written as it stands.
std::string frontmatterLine(std::string_view key, std::string_view value) {
    return std::string(key) + ": " +
           platform::yamlDoubleQuoted(value, {.shortControlEscapes = true});
}

// A plain text test, not a YAML parse. Files may hold a value bare or quoted, so both spellings
// are tried: for status and open, status: "open" and status: open.
bool mentionsField(std::string_view text, std::string_view key, std::string_view value) {
    std::string bare = std::string(key) + ": " + std::string(value);
    std::string quoted = std::string(key) + ": \"" + std::string(value) + "\"";
    return text.find(quoted) != std::string_view::npos || text.find(bare) != std::string_view::npos;
}

// Gives the reason that callers put after "Failed to ...: ". The error types with a wording of
// their own are tried first, and what() serves for the rest.
std::string describe(const std::exception& error) {
    if (dynamic_cast<const platform::FileTooLargeError*>(&error) != nullptr)
        return "the file would hold more than the " + itemFileBoundText() +
               " an item file may hold";
    if (const auto* unsafe = dynamic_cast<const platform::UnsafePathError*>(&error)) {
        return "refused to write through a symbolic link or outside the workspace: " +
               unsafe->offending();
    }
    if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error)) {
        // The code's message is the bare reason, such as "Permission denied"; what() of this type
        // usually adds the operation and the paths.
        return fsError->code().message();
    }
    return error.what();
}

std::string fileName(const fs::path& path) {
    return path.filename().string();
}

// The body of a file replaced: everything after the closing delimiter goes.
std::string replaceBody(const std::string& text, std::string_view body) {
    std::vector<std::string_view> lines = splitLines(text);
    std::optional<std::size_t> close = closingDelimiter(lines);
    // Without a delimiter there is no telling where the body starts, so the text comes back
    // unchanged. The update checks hasFrontMatter first and so does not depend on this.
    if (!close)
        return text;
    // Each line is a view into text, so the distance between the two data pointers is the offset
    // where the line starts. For "---\nid: x\n---\nold\n" the closing line starts at 10 and is 3
    // long, so end is 13 and everything from there on is dropped.
    std::size_t end =
        static_cast<std::size_t>(lines[*close].data() - text.data()) + lines[*close].size();
    std::string result = text.substr(0, end) + "\n";
    // Together with the line end added above, this leaves two empty lines between the delimiter
    // and the body.
    result += "\n\n";
    result += body;
    result += "\n";
    return result;
}

// No reader of item files would take such a file back: the sync would
// neither read nor upload it, so the agent's change is refused whole.
void refuseOverTheBound(const fs::path& file, const std::string& text) {
    // A text of exactly the bound passes. Both callers run this before they write and inside a try
    // block, which turns the exception into a failure answer.
    if (text.size() > kMaxItemFileBytes)
        throw platform::FileTooLargeError(file, kMaxItemFileBytes);
}

// The names of the folders from the root down to `folder`, which must lie
// below it.
std::vector<std::string> segmentsBelow(const fs::path& root, const fs::path& folder) {
    std::optional<std::string> relative = platform::relativeBelow(root, folder);
    // The file would otherwise be addressed by names that do not start from the root, so a folder
    // elsewhere is refused before anything is opened.
    if (!relative)
        throw platform::UnsafePathError("space folder outside the workspace", root,
                                        folder.string());
    std::vector<std::string> segments;
    // Splits at each slash: "org/units/design" gives "org", "units" and "design". The last piece
    // has no slash after it; end is then npos and substr stops at the end of the string. At least
    // one segment is pushed, so the result is never empty.
    for (std::size_t start = 0;;) {
        std::size_t end = relative->find('/', start);
        segments.push_back(relative->substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return segments;
}

}  // namespace

bool hasFrontMatter(std::string_view text) {
    // Edits ask this first, because updateFrontmatterField hands a text without a closing
    // delimiter back unchanged and reports nothing.
    return closingDelimiter(splitLines(text)).has_value();
}

std::string updateFrontmatterField(std::string_view text, std::string_view key,
                                   std::string_view value) {
    std::vector<std::string_view> lines = splitLines(text);
    std::optional<std::size_t> close = closingDelimiter(lines);
    if (!close)
        return std::string(text);
    const std::string replacement = frontmatterLine(key, value);
    // The colon and blank belong to the prefix, so setting status leaves a line such as
    // status_note: x alone. An indented line does not match either, as the prefix must start the
    // line.
    const std::string prefix = std::string(key) + ": ";
    // Owned copies, because a line may be replaced by a new string. The result is complete before
    // it is returned, so a caller may assign it to the very text it passed in.
    std::vector<std::string> out(lines.begin(), lines.end());
    bool replaced = false;
    // Stays between the first line and the closing delimiter, so a body line that looks like the
    // field is not touched. The loop goes on after a match: a key that stands twice gets the new
    // value in both places.
    for (std::size_t i = 1; i < *close; ++i) {
        if (lines[i].starts_with(prefix)) {
            out[i] = replacement;
            replaced = true;
        }
    }
    // A field that is not there yet goes in just before the closing delimiter, as the last one.
    // Nothing was inserted earlier, so the index found in lines still fits out.
    if (!replaced)
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(*close), replacement);
    std::string result;
    // The separator goes between lines only, so no line end is added after the last one.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            result += '\n';
        result += out[i];
    }
    return result;
}

std::vector<std::string> frontmatterLines(const std::map<std::string, std::string>& fields) {
    std::vector<std::string> lines;
    // The map iterates in key order, so the same fields give the same lines in the same order.
    for (const auto& [key, value] : fields)
        lines.push_back(frontmatterLine(key, value));
    return lines;
}

std::string typeCodeFor(std::string_view typeKey) {
    // The std::less<> comparator lets find take the string_view without building a string from it.
    static const std::map<std::string, std::string, std::less<>> codes{
        {"task", "TSK"},    {"goal", "GOL"},     {"decision", "DEC"}, {"document", "DOC"},
        {"profile", "PRF"}, {"incident", "INC"}, {"meeting", "MTG"},  {"event", "EVT"},
        {"record", "REC"},  {"note", "NTE"},     {"log", "LOG"},      {"expense", "EXP"},
    };
    if (auto it = codes.find(typeKey); it != codes.end())
        return it->second;
    // Types outside the table use their first three bytes in upper case: "policy" gives "POL". A
    // shorter key is used whole, so "ab" gives "AB".
    std::string code(typeKey.substr(0, 3));
    for (char& c : code) {
        // Only ASCII letters change, by the fixed distance of 32 between the cases; digits, "-"
        // and "_" stay as they are.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    return code;
}

// markDirty may be empty, in which case changes are not recorded. The other two functions and the
// clock are used without a check and must be set.
ContentTools::ContentTools(fs::path workspaceRoot, SpaceFinder findSpace,
                           ContainerNamer containerFor, DirtyRecorder markDirty,
                           std::shared_ptr<platform::Clock> clock)
    : workspaceRoot_(std::move(workspaceRoot)),
      findSpace_(std::move(findSpace)),
      containerFor_(std::move(containerFor)),
      markDirty_(std::move(markDirty)),
      clock_(std::move(clock)) {}

fs::path ContentTools::newItemPath(const fs::path& spaceFolder,
                                   const std::vector<std::string>& below) const {
    // Puts the item's names after those of the space folder: for a space at org/units/design below
    // the root, that gives org, units, design, content, tasks and so on to the file name. The path
    // serves for the messages and the sync record, while writeNewItem walks the same names through
    // open folders.
    std::vector<std::string> segments = segmentsBelow(workspaceRoot_, spaceFolder);
    segments.insert(segments.end(), below.begin(), below.end());
    return platform::lexicalJoin(workspaceRoot_, segments);
}

void ContentTools::writeNewItem(const fs::path& spaceFolder, const std::vector<std::string>& below,
                                const std::string& text) const {
    // Opened from the workspace root, so that no folder on the way (the
    // organisation, the kind folder, the space, content, type or container
    // folder) may be a link that carries the new file out of the workspace.
    // A space folder made again at the path looked up would belong to no
    // space any more: its file would never upload.
    platform::FileDescriptor space =
        platform::openFolderBelow(workspaceRoot_, segmentsBelow(workspaceRoot_, spaceFolder));
    // The last entry of below is the file name and the ones before it are folders, so below must
    // not be empty: the size would wrap around. The span only refers to below and copies nothing.
    const std::span<const std::string> folders(below.data(), below.size() - 1);
    // Only the folders inside the space are made when missing. The space folder itself was opened
    // above and has to exist.
    platform::FileDescriptor folder = platform::makeFoldersBelow(space, spaceFolder, folders);
    // Moved into place without replacing anything, so an existing item is
    // never overwritten and a half-written file is never seen.
    platform::writeNewFileAt(folder.get(), below.back(), text);
}

std::string ContentTools::recordDirty(const fs::path& path, const std::string& change) const {
    // The return value is text to append to the success answer, so with no recorder it is empty
    // and the answer carries no warning.
    if (!markDirty_)
        return {};
    try {
        markDirty_(path.string(), change);
        return {};
    } catch (const std::exception& error) {
        // The file is written; only the note for the next sync is missing, and
        // the agent should know that the change may not upload by itself.
        return std::string("\nWarning: the change could not be recorded for sync: ") + error.what();
    }
}

ToolResult ContentTools::handleCreateContent(const platform::Json& arguments) const {
    auto spaceId = stringArgument(arguments, "space_id");
    auto typeKey = stringArgument(arguments, "type_key");
    auto title = stringArgument(arguments, "title");
    if (!spaceId || !typeKey || !title) {
        return ToolResult::failure("Missing required arguments: space_id, type_key, title");
    }
    // The key becomes part of a folder name and of the file name, so it is checked before either
    // is built.
    if (!isSafeName(*typeKey)) {
        return ToolResult::failure("Invalid type_key: " + *typeKey +
                                   " (use ASCII letters, digits, \"-\" and \"_\")");
    }
    std::string body = stringArgument(arguments, "body").value_or("");
    std::string status = stringArgument(arguments, "status").value_or("draft");
    std::optional<std::string> priority = stringArgument(arguments, "priority");

    // One instant for the dates and the month folder of a journal type.
    const platform::Instant createdAt = clock_->now();
    // The folder is named as the sync names it, so the file lies where the
    // next download expects it and no status it would name is refused.
    std::vector<std::string> container;
    // The status can become a folder name. A value such as ".." is refused here, before the space
    // is looked up and before anything is written.
    try {
        container =
            WorkspaceFileNaming::containerSegments(containerFor_(*typeKey, status, createdAt));
    } catch (const platform::UnsafePathError&) {
        return ToolResult::failure("Invalid status: " + status +
                                   " (it names a folder: it cannot be \".\" or \"..\" nor hold "
                                   "\"/\" or NUL)");
    }
    std::optional<fs::path> spaceFolder = findSpace_(*spaceId);
    if (!spaceFolder)
        return ToolResult::failure("Space not found: " + *spaceId);

    // The id is made here and returned in the answer; later calls pass it as content_id.
    std::string id = platform::Uuid::random().lower();
    // The name is built from the type code and the title, not the id. Two tasks with the same
    // title in the same container therefore get the same name, and the second call ends in the
    // "already exists" answer.
    std::string name = typeCodeFor(*typeKey) + "-000000-" + platform::titleSlug(*title) + ".md";
    std::map<std::string, std::string> fields{
        {"id", id},
        {"type", *typeKey},
        {"title", *title},
        {"status", status},
        {"created_by", kNilCreator},
        {"created_date", timeStamp(createdAt)},
        {"updated_date", timeStamp(createdAt)},
    };
    // An item without a priority has no such line at all, rather than an empty one.
    if (priority)
        fields["priority"] = *priority;
    std::vector<std::string> lines = frontmatterLines(fields);
    std::sort(lines.begin(), lines.end());
    std::string text = "---\n";
    for (const std::string& line : lines)
        text += line + "\n";
    // An empty line separates the front matter from the body, which is added as it was given.
    // Without a body the file ends after that empty line.
    text += "---\n\n" + body;

    // The type folder is the key with an "s", so a task goes to content/tasks and then into its
    // container folders. The name must come last, since writeNewItem takes the last entry as the
    // file.
    std::vector<std::string> below{"content", *typeKey + "s"};
    below.insert(below.end(), container.begin(), container.end());
    below.push_back(name);
    // Declared outside the try block because a handler below and the final answer both use it.
    fs::path target;
    try {
        target = newItemPath(*spaceFolder, below);
        refuseOverTheBound(target, text);
        writeNewItem(*spaceFolder, below, text);
    } catch (const fs::filesystem_error& error) {
        // The write never replaces a file, so a taken name arrives here as an error. It gets its
        // own answer because trying again with the same title would fail in the same way.
        if (error.code() == std::errc::file_exists) {
            return ToolResult::failure("Failed to create file: " + name + " already exists in " +
                                       target.parent_path().string());
        }
        if (error.code() == std::errc::no_such_file_or_directory) {
            // The space's record was read just before its folder moved: the
            // next call reads the record that names the new one.
            return ToolResult::failure("Failed to create file: the space's folder " +
                                       spaceFolder->string() + " moved or is missing; try again");
        }
        return ToolResult::failure("Failed to create file: " + describe(error));
    } catch (const std::exception& error) {
        return ToolResult::failure("Failed to create file: " + describe(error));
    }
    // The file is already in place. If the record fails, the answer is still a success, with the
    // warning at its end.
    std::string warning = recordDirty(target, "created");
    return ToolResult::success("Created " + name + " at " + target.string() +
                               "\nContent ID: " + id + warning);
}

// Returns either the item with its path and text or a finished failure answer, so callers only
// pass the failure on.
std::variant<ItemFile, ToolResult> ContentTools::lookUpItem(const platform::Json& arguments) const {
    auto contentId = stringArgument(arguments, "content_id");
    if (!contentId)
        return ToolResult::failure("Missing required argument: content_id");
    ItemLookup lookup = findItemById(workspaceRoot_, *contentId);
    // A scan that failed says nothing about the item, so it must not be reported as "not found".
    if (!lookup.scanned)
        return ToolResult::failure("Cannot scan workspace");
    // The item is there but its text was not read. This is tested before the item so that the
    // answer gives the size as the reason.
    if (lookup.oversizedPath)
        return ToolResult::failure(oversizedItemText(*contentId, *lookup.oversizedPath));
    if (!lookup.item)
        return ToolResult::failure("Content item not found: " + *contentId);
    return std::move(*lookup.item);
}

// Looks the item up, lets edit change a copy of its text and writes the result if the file has not
// changed meanwhile. The path comes back for the sync record and the answer. The verb only goes
// into failure texts.
std::variant<fs::path, ToolResult> ContentTools::rewriteItem(const platform::Json& arguments,
                                                             const std::string& verb,
                                                             const TextEdit& edit) const {
    // Kept outside the loop for the last message, which needs the name from the final try.
    std::string name;
    for (int attempt = 0; attempt < kRewriteAttempts; ++attempt) {
        // Looked up again on each try: the save may also have moved the file.
        std::variant<ItemFile, ToolResult> found = lookUpItem(arguments);
        if (auto* failure = std::get_if<ToolResult>(&found))
            return *failure;
        const ItemFile& item = std::get<ItemFile>(found);
        name = fileName(item.path);
        try {
            // A copy, since item.text must stay as it was read for the comparison before the
            // replacement.
            std::string text = item.text;
            // A reason from edit ends the call at once, with nothing written. Edit runs again on
            // each try with freshly read text, so it must not rely on having run only once.
            if (std::optional<std::string> reason = edit(text))
                return ToolResult::failure("Failed to " + verb + ": " + *reason);
            refuseOverTheBound(item.path, text);
            // When set, it runs between the read and the replacement, the very span in which
            // another save would count as a change.
            if (beforeReplace_)
                beforeReplace_(item.path);
            // If a member saved B after A was read, the file no longer matches item.text and stays
            // as it is. The next try then reads B and applies the edit to it, so the member's save
            // is kept.
            if (platform::replaceFileIfUnchanged(item.path, item.text, text))
                return item.path;
        } catch (const std::exception& error) {
            // An error ends the call; only a file that changed meanwhile is tried again.
            return ToolResult::failure("Failed to " + verb + ": " + describe(error));
        }
    }
    return ToolResult::failure("Failed to " + verb + ": " + name +
                               " kept changing on disk while the change was being written; it "
                               "is left as it is, try again");
}

ToolResult ContentTools::handleUpdateContent(const platform::Json& arguments) const {
    std::variant<fs::path, ToolResult> written =
        rewriteItem(arguments, "update", [&](std::string& text) -> std::optional<std::string> {
            if (!platform::isValidUtf8(text))
                return "not UTF-8 text";
            // Without a closing delimiter no field can be set: saying "Updated"
            // would report a change that never happened.
            if (!hasFrontMatter(text))
                return std::string(kNoFrontMatter);
            // Arguments that are not given leave their fields as they are. Each step works on the
            // result of the one before.
            if (auto title = stringArgument(arguments, "title"))
                text = updateFrontmatterField(text, "title", *title);
            if (auto status = stringArgument(arguments, "status"))
                text = updateFrontmatterField(text, "status", *status);
            if (auto priority = stringArgument(arguments, "priority"))
                text = updateFrontmatterField(text, "priority", *priority);
            // Everything up to the closing delimiter is kept, so the fields set above survive the
            // new body.
            if (auto body = stringArgument(arguments, "body"))
                text = replaceBody(text, *body);
            // Set on each update, so a call that gives nothing but content_id still moves this
            // date.
            text = updateFrontmatterField(text, "updated_date", timeStamp(clock_->now()));
            return std::nullopt;
        });
    if (auto* failure = std::get_if<ToolResult>(&written))
        return *failure;
    const fs::path& path = std::get<fs::path>(written);
    std::string warning = recordDirty(path, "modified");
    return ToolResult::success("Updated " + fileName(path) + warning);
}

ToolResult ContentTools::handleSearch(const platform::Json& arguments) const {
    auto query = stringArgument(arguments, "query");
    if (!query)
        return ToolResult::failure("Missing required argument: query");
    auto typeKey = stringArgument(arguments, "type_key");
    std::int64_t limit = integerArgument(arguments, "limit").value_or(20);
    // The query and each file are lowered by the same function, which makes the search ignore
    // case.
    const std::string needle = platform::toLowerSimple(*query);

    struct Hit {
        std::string name;
        std::string preview;
    };
    std::vector<Hit> hits;
    // The callback's result steers the scan: true goes on to the next file, false ends it.
    bool scanned = scanMarkdownFiles(workspaceRoot_, ScanScope::itemFiles, [&](ItemFile& file) {
        if (typeKey && !mentionsField(file.text, "type", *typeKey))
            return true;
        // The whole file is searched, front matter included, so a query can also match a field
        // name such as space_id.
        if (platform::toLowerSimple(file.text).find(needle) != std::string::npos) {
            // Only the start of the file is kept, so many hits do not hold many whole files in
            // memory.
            hits.push_back({std::string(file.name()), platform::prefixCharacters(file.text, 200)});
        }
        // Checked after the hit is added: with a limit of 2 the second hit ends the scan. The cast
        // makes the comparison signed, like limit.
        return static_cast<std::int64_t>(hits.size()) < limit;
    });
    if (!scanned)
        return ToolResult::failure("Cannot scan workspace");
    if (hits.empty())
        return ToolResult::success("No results found for: " + *query);

    std::string text = "Found " + std::to_string(hits.size()) + " results:\n\n";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        std::string preview = hits[i].preview;
        // Line ends become blanks so that each preview stays on one line of the answer.
        std::replace(preview.begin(), preview.end(), '\n', ' ');
        if (i > 0)
            text += "\n\n";
        text += std::to_string(i + 1) + ". " + hits[i].name + "\n   " +
                platform::prefixCharacters(preview, 120) + "...";
    }
    return ToolResult::success(text);
}

ToolResult ContentTools::handleListSpaces() const {
    std::vector<SpaceFolder> spaces = listSpaceFolders(workspaceRoot_);
    if (spaces.empty())
        return ToolResult::success("No spaces found in workspace.");
    std::string text = "Spaces:";
    // The organisation folder is left out: org/projects/inside-space is listed as
    // projects/inside-space.
    for (const SpaceFolder& space : spaces)
        text += "\n- " + space.kind + "/" + space.name;
    return ToolResult::success(text);
}

ToolResult ContentTools::handleListContent(const platform::Json& arguments) const {
    auto typeKey = stringArgument(arguments, "type_key");
    auto status = stringArgument(arguments, "status");
    std::int64_t limit = integerArgument(arguments, "limit").value_or(50);
    std::vector<std::string> names;
    bool scanned = scanMarkdownFiles(workspaceRoot_, ScanScope::itemFiles, [&](ItemFile& file) {
        // A file must pass both filters when both are given; one that fails is skipped without
        // counting towards the limit.
        if (typeKey && !mentionsField(file.text, "type", *typeKey))
            return true;
        if (status && !mentionsField(file.text, "status", *status))
            return true;
        names.push_back(std::string(file.name()));
        return static_cast<std::int64_t>(names.size()) < limit;
    });
    if (!scanned)
        return ToolResult::failure("Cannot scan workspace");
    if (names.empty())
        return ToolResult::success("No content items found.");
    // This is the number of names listed, which the limit may have cut short, not the number of
    // items in the workspace.
    std::string text = "Content items (" + std::to_string(names.size()) + "):";
    for (const std::string& name : names)
        text += "\n- " + name;
    return ToolResult::success(text);
}

ToolResult ContentTools::handleGetContent(const platform::Json& arguments) const {
    std::variant<ItemFile, ToolResult> found = lookUpItem(arguments);
    if (auto* failure = std::get_if<ToolResult>(&found))
        return *failure;
    ItemFile& item = std::get<ItemFile>(found);
    // The answer is the file as it stands, front matter included. The text is moved because the
    // item is not needed any more.
    return ToolResult::success(std::move(item.text));
}

ToolResult ContentTools::handleArchiveContent(const platform::Json& arguments) const {
    std::variant<fs::path, ToolResult> written =
        rewriteItem(arguments, "archive", [&](std::string& text) -> std::optional<std::string> {
            if (!hasFrontMatter(text))
                return std::string(kNoFrontMatter);
            // Only the front matter changes; the file keeps its place and its body. Archiving an
            // item again overwrites the earlier archived_at.
            text = updateFrontmatterField(text, "status", "archived");
            // One instant for both fields: the archive is the last update.
            const std::string archivedAt = timeStamp(clock_->now());
            text = updateFrontmatterField(text, "archived_at", archivedAt);
            text = updateFrontmatterField(text, "updated_date", archivedAt);
            return std::nullopt;
        });
    if (auto* failure = std::get_if<ToolResult>(&written))
        return *failure;
    const fs::path& path = std::get<fs::path>(written);
    // Recorded as "modified", just like an update: archiving has no change kind of its own.
    std::string warning = recordDirty(path, "modified");
    return ToolResult::success("Archived " + fileName(path) + warning);
}

}  // namespace tessaline::core
