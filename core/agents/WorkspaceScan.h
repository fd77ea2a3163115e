#pragma once

// How the agent tools see the workspace: its Markdown files, found by walking
// the folder, and its space folders. The tools' root is ~/Tessaline, which
// holds the organisation folder(s) the tray application syncs.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::core {

struct ItemFile {
    std::string path;  // absolute when the root is
    std::string text;

    std::string_view name() const {
        std::string_view view = path;
        return view.substr(view.rfind('/') + 1);
    }
};

enum class ScanScope {
    everyFile,
    // Leaves out AGENTS files and anything whose path holds ".quarantine".
    itemFiles,
};

// A ".md" file holding more than an item file may (kMaxItemFileBytes): only
// its start is read, where an item's front matter lies.
struct OversizedFile {
    std::string path;
    std::string head;
};

// Calls visit with every regular ".md" file below root that is not hidden
// and reads as UTF-8 text, in walk order (a folder's entries as the file
// system lists them, each sub-folder walked where it is met), until visit
// returns false. Links are not followed. Unreadable files and folders are
// passed over, and so are files too large to be items, which go to
// `oversized` (when given) instead, in the same order and with the same
// right to stop the walk. False when root cannot be scanned.
bool scanMarkdownFiles(const std::filesystem::path& root, ScanScope scope,
                       const std::function<bool(ItemFile&)>& visit,
                       const std::function<bool(const OversizedFile&)>& oversized = nullptr);

// Whether a line of the text is "id: " or "content_id: " followed by the id,
// bare or in double quotes. An empty id is never found.
bool hasIdLine(std::string_view text, std::string_view id);

struct ItemLookup {
    bool scanned = false;  // false when the workspace could not be scanned
    std::optional<ItemFile> item;
    // Else the path of a file whose front matter holds the id but that is
    // too large to be read as an item.
    std::optional<std::string> oversizedPath;
};

// The answer to give for a look-up that found only an oversized file: it
// names the file and the bound.
std::string oversizedItemText(std::string_view id, const std::string& path);

// The first item file holding the id (an item's UUID or its content id).
ItemLookup findItemById(const std::filesystem::path& root, std::string_view id);

// root itself, then the organisation folders directly in it, in name order.
std::vector<std::filesystem::path> workspaceLevels(const std::filesystem::path& root);

inline constexpr const char* kSpaceKindFolders[] = {"units", "projects", "members"};

struct SpaceFolder {
    std::string kind;  // "units", "projects" or "members"
    std::string name;
    std::filesystem::path path;
};

// The space folders of every level, kind by kind, in file-system order.
std::vector<SpaceFolder> listSpaceFolders(const std::filesystem::path& root);

// The first AGENTS.md of the levels.
std::optional<std::filesystem::path> findRootAgentsFile(const std::filesystem::path& root);

// The value of a front-matter line "key: value" (quotes removed), if any.
std::optional<std::string> frontMatterValue(std::string_view text, std::string_view key);

}  // namespace tessaline::core
