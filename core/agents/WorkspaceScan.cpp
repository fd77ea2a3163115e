#include "core/agents/WorkspaceScan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/agents/TextFunctions.h"
#include "platform/fs/Files.h"
#include "platform/text/Unicode.h"

namespace tessaline::core {
namespace fs = std::filesystem;
namespace {

// Reads a whole file opened relative to its folder; nothing when it cannot be read.
std::optional<std::string> readAt(int folderFd, const char* name) {
    int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    std::size_t size = 0;
    text.resize(8192);
    while (true) {
        if (size == text.size())
            text.resize(text.size() * 2);
        ssize_t got = ::read(fd, text.data() + size, text.size() - size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(size);
    return text;
}

// Walks with folder descriptors and names relative to them: one path lookup
// per entry instead of one per path component, which is most of the cost of
// a scan over many small files.
struct MarkdownWalk {
    ScanScope scope;
    const std::function<bool(ItemFile&)>& visit;
    std::size_t rootLength;
    bool stopped = false;

    // Takes ownership of folderFd. path is the folder's path; entries are
    // appended to it and removed again.
    void folder(int folderFd, std::string& path) {
        DIR* dir = ::fdopendir(folderFd);
        if (dir == nullptr) {
            ::close(folderFd);
            return;
        }
        while (!stopped) {
            dirent* entry = ::readdir(dir);
            if (entry == nullptr)
                break;
            std::string_view name = entry->d_name;
            if (name.empty() || name.front() == '.')
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            std::size_t length = path.size();
            path += '/';
            path += name;
            if (type == DT_DIR) {
                int child = ::openat(folderFd, entry->d_name,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child >= 0)
                    folder(child, path);
            } else if (type == DT_REG && name.size() > 3 && name.ends_with(".md")) {
                file(folderFd, entry->d_name, path);
            }
            path.resize(length);
        }
        ::closedir(dir);
    }

    void file(int folderFd, const char* name, const std::string& path) {
        if (scope == ScanScope::itemFiles) {
            if (std::string_view(name).starts_with("AGENTS"))
                return;
            // Only the part below the root counts: a home folder that happens
            // to lie under such a name must not hide every file.
            if (std::string_view(path).substr(rootLength).find(".quarantine") !=
                std::string_view::npos) {
                return;
            }
        }
        std::optional<std::string> text = readAt(folderFd, name);
        if (!text || !platform::isValidUtf8(*text))
            return;
        ItemFile item{path, std::move(*text)};
        if (!visit(item))
            stopped = true;
    }
};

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
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0)
        return false;
    MarkdownWalk walk{scope, visit, root.string().size()};
    std::string path = root.string();
    walk.folder(rootFd, path);
    return true;
}

bool hasIdLine(std::string_view text, std::string_view id) {
    // An empty id names no item: it would match the first file that has an
    // empty id or content id line and hand that file to an edit.
    if (id.empty() || text.find(id) == std::string_view::npos)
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
        // A link is not followed: it could hand an agent any file of the machine.
        if (fs::symlink_status(candidate, error).type() == fs::file_type::regular)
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
