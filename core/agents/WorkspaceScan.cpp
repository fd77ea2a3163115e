#include "core/agents/WorkspaceScan.h"

#include <dirent.h>

#include <algorithm>

#include "core/agents/TextFunctions.h"
#include "platform/fs/Files.h"

namespace tessaline::core {
namespace fs = std::filesystem;
namespace {

bool canOpenFolder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    ::closedir(dir);
    return true;
}

template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!visit(line))
            return;
        if (end == std::string_view::npos)
            return;
        start = end + 1;
    }
}

bool isSpaceKind(const std::string& name) {
    return std::any_of(std::begin(kSpaceKindFolders), std::end(kSpaceKindFolders),
                       [&](const char* kind) { return name == kind; });
}

}  // namespace

bool scanMarkdownFiles(const fs::path& root, ScanScope scope,
                       const std::function<bool(ItemFile&)>& visit) {
    if (!canOpenFolder(root))
        return false;
    for (const platform::DirectoryEntry& entry : platform::walkVisible(root)) {
        if (entry.type != fs::file_type::regular || entry.path.extension() != ".md")
            continue;
        if (scope == ScanScope::itemFiles) {
            std::string name = entry.path.filename().string();
            if (name.starts_with("AGENTS"))
                continue;
            // Only the part below the root counts: a home folder that happens
            // to lie under such a name must not hide every file.
            if (entry.path.lexically_relative(root).string().find(".quarantine") !=
                std::string::npos) {
                continue;
            }
        }
        ItemFile file{entry.path, {}};
        try {
            file.text = platform::readWholeFile(entry.path);
        } catch (const fs::filesystem_error&) {
            continue;
        }
        if (!isValidUtf8Text(file.text))
            continue;
        if (!visit(file))
            break;
    }
    return true;
}

bool hasIdLine(std::string_view text, std::string_view id) {
    if (text.find(id) == std::string_view::npos)
        return false;
    bool found = false;
    forEachLine(text, [&](std::string_view line) {
        for (std::string_view key : {std::string_view("id: "), std::string_view("content_id: ")}) {
            if (!line.starts_with(key))
                continue;
            std::string_view value = line.substr(key.size());
            if (value == id || (value.size() == id.size() + 2 && value.front() == '"' &&
                                value.back() == '"' && value.substr(1, id.size()) == id)) {
                found = true;
            }
        }
        return !found;
    });
    return found;
}

ItemLookup findItemById(const fs::path& root, std::string_view id) {
    ItemLookup lookup;
    lookup.scanned = scanMarkdownFiles(root, ScanScope::everyFile, [&](ItemFile& file) {
        if (!hasIdLine(file.text, id))
            return true;
        lookup.item = std::move(file);
        return false;
    });
    return lookup;
}

std::vector<fs::path> workspaceLevels(const fs::path& root) {
    std::vector<fs::path> levels{root};
    std::vector<fs::path> organisations;
    try {
        for (const platform::DirectoryEntry& entry : platform::listVisible(root)) {
            if (entry.type == fs::file_type::directory &&
                !isSpaceKind(entry.path.filename().string())) {
                organisations.push_back(entry.path);
            }
        }
    } catch (const fs::filesystem_error&) {
    }
    std::sort(organisations.begin(), organisations.end());
    levels.insert(levels.end(), organisations.begin(), organisations.end());
    return levels;
}

std::vector<SpaceFolder> listSpaceFolders(const fs::path& root) {
    std::vector<SpaceFolder> spaces;
    for (const fs::path& level : workspaceLevels(root)) {
        for (const char* kind : kSpaceKindFolders) {
            try {
                for (const platform::DirectoryEntry& entry : platform::listVisible(level / kind)) {
                    if (entry.type != fs::file_type::directory)
                        continue;
                    spaces.push_back({kind, entry.path.filename().string(), entry.path});
                }
            } catch (const fs::filesystem_error&) {
                // A kind folder that is missing or unreadable lists nothing.
            }
        }
    }
    return spaces;
}

std::optional<fs::path> findRootAgentsFile(const fs::path& root) {
    for (const fs::path& level : workspaceLevels(root)) {
        fs::path candidate = level / "AGENTS.md";
        std::error_code error;
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> frontMatterValue(std::string_view text, std::string_view key) {
    std::optional<std::string> value;
    int delimiters = 0;
    forEachLine(text, [&](std::string_view line) {
        if (line == "---")
            return ++delimiters < 2;
        if (delimiters != 1)
            return delimiters == 0 && line.empty();
        if (line.size() > key.size() + 1 && line.starts_with(key) && line[key.size()] == ':' &&
            line[key.size() + 1] == ' ') {
            std::string_view raw = line.substr(key.size() + 2);
            if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
                raw.back() == raw.front()) {
                raw = raw.substr(1, raw.size() - 2);
            }
            value = std::string(raw);
            return false;
        }
        return true;
    });
    return value;
}

}  // namespace tessaline::core
