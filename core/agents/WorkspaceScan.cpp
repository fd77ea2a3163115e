#include "core/agents/WorkspaceScan.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "core/workspace/ItemFiles.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
#include "platform/text/TextLine.h"
#include "platform/text/Unicode.h"

namespace tessaline::core {
namespace fs = std::filesystem;
namespace {

// An item's ids are in its front matter, at the start of its file.
constexpr std::size_t kOversizedHeadBytes = 64 * 1024;

bool isSpaceKind(const std::string& name) {
    return std::any_of(std::begin(kSpaceKindFolders), std::end(kSpaceKindFolders),
                       [&](const char* kind) { return name == kind; });
}

}  // namespace

bool scanMarkdownFiles(const fs::path& root, ScanScope scope,
                       const std::function<bool(ItemFile&)>& visit,
                       const std::function<bool(const OversizedFile&)>& oversized) {
    auto visitFile = [&](const platform::WalkEntry& entry) {
        if (entry.type != fs::file_type::regular || entry.name.size() <= 3 ||
            !entry.name.ends_with(".md")) {
            return platform::WalkStep::next;
        }
        if (scope == ScanScope::itemFiles) {
            if (entry.name.starts_with("AGENTS"))
                return platform::WalkStep::next;
            // Only the part below the root counts: a home folder that happens
            // to lie under such a name must not hide every file.
            if (entry.relativePath.find(WorkspacePaths::kQuarantineName) != std::string_view::npos)
                return platform::WalkStep::next;
        }
        std::optional<std::string> text;
        try {
            text = readItemFileAt(entry.folder, entry.name.data());
        } catch (const platform::FileTooLargeError&) {
            if (!oversized)
                return platform::WalkStep::next;
            OversizedFile file{std::string(entry.path), {}};
            try {
                file.head = platform::readRegularFileStartAt(entry.folder, entry.name.data(),
                                                             kOversizedHeadBytes)
                                .value_or("");
            } catch (const fs::filesystem_error&) {
            }
            return oversized(file) ? platform::WalkStep::next : platform::WalkStep::stop;
        } catch (const fs::filesystem_error&) {
            // An unreadable file is passed over; the others still answer.
        }
        if (!text || !platform::isValidUtf8(*text))
            return platform::WalkStep::next;
        ItemFile item{std::string(entry.path), std::move(*text)};
        return visit(item) ? platform::WalkStep::next : platform::WalkStep::stop;
    };
    try {
        // Folders that cannot be read are passed over like unreadable files:
        // an agent's search answers with what can be read.
        platform::walkFolder(root, visitFile);
    } catch (const fs::filesystem_error&) {
        return false;
    }
    return true;
}

bool hasIdLine(std::string_view text, std::string_view id) {
    // An empty id names no item: it would match the first file that has an
    // empty id or content id line and hand that file to an edit.
    if (id.empty() || text.find(id) == std::string_view::npos)
        return false;
    bool found = false;
    platform::forEachLine(text, [&](std::string_view line) {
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
    lookup.scanned = scanMarkdownFiles(
        root, ScanScope::everyFile,
        [&](ItemFile& file) {
            if (!hasIdLine(file.text, id))
                return true;
            lookup.item = std::move(file);
            return false;
        },
        [&](const OversizedFile& file) {
            if (!hasIdLine(file.head, id))
                return true;
            lookup.oversizedPath = file.path;
            return false;
        });
    return lookup;
}

std::string oversizedItemText(std::string_view id, const std::string& path) {
    return "Content item " + std::string(id) + " is in " + path + ", which holds more than the " +
           itemFileBoundText() + " an item file may hold: it is not read.";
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
    // One walk from the root rather than a listing per kind folder: a walk
    // reaches nothing through a link, wherever it lies (an organisation, a
    // kind folder, a space), so no folder outside the workspace is listed.
    struct Found {
        std::string level;  // empty for the root, else the organisation folder
        std::size_t kind;
        SpaceFolder folder;
    };
    std::vector<Found> found;
    auto kindIndex = [](std::string_view name) {
        auto kind = std::find_if(std::begin(kSpaceKindFolders), std::end(kSpaceKindFolders),
                                 [&](const char* candidate) { return name == candidate; });
        return static_cast<std::size_t>(kind - std::begin(kSpaceKindFolders));
    };
    constexpr std::size_t kNoKind = std::size(kSpaceKindFolders);
    auto visit = [&](const platform::WalkEntry& entry) {
        if (entry.type != fs::file_type::directory)
            return platform::WalkStep::next;
        std::vector<std::string_view> names;
        for (std::size_t start = 0;;) {
            std::size_t end = entry.relativePath.find('/', start);
            names.push_back(entry.relativePath.substr(start, end - start));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        // Below the root: a kind folder or an organisation folder holding them.
        bool rootKind = kindIndex(names[0]) != kNoKind;
        if (names.size() == 1)
            return platform::WalkStep::next;
        if (names.size() == 2 && !rootKind) {
            return kindIndex(names[1]) != kNoKind ? platform::WalkStep::next
                                                  : platform::WalkStep::skipContents;
        }
        std::string level = rootKind ? std::string() : std::string(names[0]);
        std::size_t kind = kindIndex(names[rootKind ? 0 : 1]);
        found.push_back({std::move(level),
                         kind,
                         {kSpaceKindFolders[kind], std::string(entry.name), fs::path(entry.path)}});
        return platform::WalkStep::skipContents;
    };
    try {
        platform::walkFolder(root, visit);
    } catch (const fs::filesystem_error&) {
        return {};  // no workspace folder, no spaces
    }
    // The root's spaces first, then each organisation's in name order; kind
    // by kind within a level, each kind in file-system order.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.level, a.kind) < std::tie(b.level, b.kind);
    });
    std::vector<SpaceFolder> spaces;
    spaces.reserve(found.size());
    for (Found& each : found)
        spaces.push_back(std::move(each.folder));
    return spaces;
}

std::optional<fs::path> findRootAgentsFile(const fs::path& root) {
    for (const fs::path& level : workspaceLevels(root)) {
        fs::path candidate = level / "AGENTS.md";
        std::error_code error;
        // A link is not followed: it could hand an agent any file of the machine.
        if (fs::symlink_status(candidate, error).type() == fs::file_type::regular)
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> frontMatterValue(std::string_view text, std::string_view key) {
    std::optional<std::string> value;
    int delimiters = 0;
    platform::forEachLine(text, [&](std::string_view line) {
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
