#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agents/WorkspaceScan.h"
#include "platform/json/Json.h"
#include "platform/mcp/Methods.h"
#include "platform/time/Clock.h"

namespace tessaline::core {

using ToolResult = platform::mcp::CallToolResult;

// The content tools of MCP mode. They work on the Markdown files below the
// workspace root by walking the folder and testing file texts, so they see
// exactly what is on disk, synced or not.
class ContentTools {
  public:
    // Records a written file for the next sync: the absolute path and
    // "created" or "modified". Absent when there is no store.
    using DirtyRecorder = std::function<void(const std::string& path, const std::string& change)>;
    // The folder of the space with the given id, or nothing when no such
    // space is known.
    using SpaceFinder = std::function<std::optional<std::filesystem::path>(const std::string& id)>;
    // The container folder for a new item of a type with a status, created
    // at the instant.
    using ContainerNamer = std::function<std::string(
        const std::string& typeKey, const std::string& status, platform::Instant createdAt)>;

    // The clock gives the dates the tools write into item files.
    ContentTools(std::filesystem::path workspaceRoot, SpaceFinder findSpace,
                 ContainerNamer containerFor, DirtyRecorder markDirty = nullptr,
                 std::shared_ptr<platform::Clock> clock = platform::systemClock());

    ToolResult handleCreateContent(const platform::Json& arguments) const;
    ToolResult handleUpdateContent(const platform::Json& arguments) const;
    ToolResult handleSearch(const platform::Json& arguments) const;
    ToolResult handleListSpaces() const;
    ToolResult handleListContent(const platform::Json& arguments) const;
    ToolResult handleGetContent(const platform::Json& arguments) const;
    ToolResult handleArchiveContent(const platform::Json& arguments) const;

    // Called with the item file's path after a tool has read and edited it,
    // just before the file is replaced: tests save the file there.
    void setBeforeReplace(std::function<void(const std::filesystem::path&)> hook) {
        beforeReplace_ = std::move(hook);
    }

  private:
    // Edits an item's text in place, or gives the reason it cannot be edited.
    using TextEdit = std::function<std::optional<std::string>(std::string& text)>;

    // Applies the edit to the item file named by the call's content_id and
    // replaces the file only while it still holds the bytes edited; a save
    // landing meanwhile is read and edited again, a few times. The path
    // written, or the answer to give ("Failed to <verb>: ...").
    std::variant<std::filesystem::path, ToolResult> rewriteItem(const platform::Json& arguments,
                                                                const std::string& verb,
                                                                const TextEdit& edit) const;
    // The item file named by the call's content_id, or the answer to give.
    std::variant<ItemFile, ToolResult> lookUpItem(const platform::Json& arguments) const;
    // The path of a new item file below a space folder (the names in `below`
    // checked, nothing on disk looked at); throws UnsafePathError.
    std::filesystem::path newItemPath(const std::filesystem::path& spaceFolder,
                                      const std::vector<std::string>& below) const;
    // Writes the new item file at newItemPath(spaceFolder, below), in the
    // space folder found there now: it is opened once from the workspace
    // root, no folder on the way a link, and never made again when it has
    // gone (a rename of the space moves it); the folders below it are made
    // in it. Throws filesystem_error.
    void writeNewItem(const std::filesystem::path& spaceFolder,
                      const std::vector<std::string>& below, const std::string& text) const;
    // A warning to append to the answer when the change could not be recorded.
    std::string recordDirty(const std::filesystem::path& path, const std::string& change) const;

    std::filesystem::path workspaceRoot_;
    SpaceFinder findSpace_;
    ContainerNamer containerFor_;
    DirtyRecorder markDirty_;
    std::shared_ptr<platform::Clock> clock_;
    std::function<void(const std::filesystem::path&)> beforeReplace_;
};

// Whether the text has a front matter closed by a "---" line, so that fields
// can be set in it.
bool hasFrontMatter(std::string_view text);

// The text with the front-matter field set: every line of the front matter
// that starts with "<key>: " is replaced by `<key>: "<value>"`, or the line is
// added before the closing delimiter. Text without a closing delimiter comes
// back unchanged.
std::string updateFrontmatterField(std::string_view text, std::string_view key,
                                   std::string_view value);

// One `<key>: "<value>"` line per entry.
std::vector<std::string> frontmatterLines(const std::map<std::string, std::string>& fields);

// The three-letter code of a type key in a new file's name.
std::string typeCodeFor(std::string_view typeKey);

}  // namespace tessaline::core
