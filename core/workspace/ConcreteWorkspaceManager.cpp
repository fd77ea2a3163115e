#include "core/workspace/ConcreteWorkspaceManager.h"

#include <system_error>

#include "core/workspace/ItemFiles.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"
#include "platform/text/Unicode.h"

namespace tessaline::core {
namespace fs = std::filesystem;

ConcreteWorkspaceManager::ConcreteWorkspaceManager(fs::path workspaceRoot)
    : workspaceRoot_(std::move(workspaceRoot)) {}

fs::path ConcreteWorkspaceManager::workspaceRoot() const {
    std::lock_guard lock(rootMutex_);
    return workspaceRoot_;
}

void ConcreteWorkspaceManager::setWorkspaceRoot(fs::path root) {
    std::lock_guard lock(rootMutex_);
    workspaceRoot_ = std::move(root);
}

fs::path ConcreteWorkspaceManager::fileURL(const ContentItem& item, const Space& space) const {
    return WorkspaceFileNaming::fileURL(item, space, workspaceRoot());
}

namespace {

// Item folders exist for all but the first item written into them, so the
// folders are created only when the write finds one missing.
void writeCreatingFolders(const fs::path& file, std::string_view text) {
    try {
        platform::writeFileAtomically(file, text);
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
        fs::create_directories(file.parent_path());
        platform::writeFileAtomically(file, text);
    }
}

}  // namespace

void ConcreteWorkspaceManager::writeItem(const ContentItem& item, const Space& space) {
    const fs::path file = fileURL(item, space);
    const std::string text = MarkdownSerializer::serialize(item);
    // No reader of item files would take it back.
    if (text.size() > kMaxItemFileBytes)
        throw platform::FileTooLargeError(file, kMaxItemFileBytes);
    writeCreatingFolders(file, text);
}

void ConcreteWorkspaceManager::deleteItem(const ContentItem& item, const Space& space) {
    fs::path file = fileURL(item, space);
    if (platform::existsNoFollow(file)) {
        fs::remove(file);
    }
}

void ConcreteWorkspaceManager::moveItem(const ContentItem& item, const Space& from,
                                        const Space& to) {
    fs::path root = workspaceRoot();
    fs::path source = WorkspaceFileNaming::fileURL(item, from, root);
    fs::path target = WorkspaceFileNaming::fileURL(item, to, root);
    if (source == target) {
        return;  // both spaces give the same folder: the file already is in place
    }
    fs::create_directories(target.parent_path());
    if (!platform::existsNoFollow(source)) {
        writeCreatingFolders(target, MarkdownSerializer::serialize(item));
        return;
    }
    platform::moveWithoutReplacing(source, target);
}

void ConcreteWorkspaceManager::ensureStructure(const std::vector<Space>& given) {
    fs::path root = workspaceRoot();
    // Named before any folder is made, as the folders already there show it.
    std::vector<Space> spaces = given;
    WorkspaceFileNaming::nameSpaceFolders(spaces, root);
    fs::create_directories(root);
    // Every folder is looked at to its end: a link there would have the
    // folders below it made wherever it points.
    for (std::string_view folder : std::initializer_list<std::string_view>{
             WorkspacePaths::kQuarantineName, "units", "projects", "members"}) {
        fs::create_directories(platform::safeJoinFolder(root, {folder}));
    }
    for (const Space& space : spaces) {
        try {
            std::vector<std::string> segments = WorkspaceFileNaming::spaceFolderSegments(space);
            auto create = [&](std::initializer_list<std::string_view> below) {
                std::vector<std::string> folder = segments;
                folder.insert(folder.end(), below.begin(), below.end());
                fs::create_directories(platform::safeJoinFolder(root, folder));
            };
            create({});
            create({"content"});
            create({"files"});
            for (const auto& [typeKey, config] : ContainerResolver::containerConfigs()) {
                std::string typeFolder = typeKey + "s";
                create({"content", typeFolder});
                if (config.pattern != ContainerPattern::monthly) {
                    for (const auto& container : config.defaults) {
                        create({"content", typeFolder, container});
                    }
                }
            }
        } catch (const platform::UnsafePathError&) {
            continue;  // this space's items fail one by one when written
        }
    }
}

namespace {

// An item file's bytes, which must be UTF-8 text; nothing when no regular
// file is at the path.
std::optional<std::string> readItemText(const fs::path& file) {
    std::optional<std::string> text = readItemFile(file);
    if (text && !platform::isValidUtf8(*text)) {
        throw fs::filesystem_error("file is not UTF-8 text", file,
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

}  // namespace

std::optional<ParsedFrontMatter> ConcreteWorkspaceManager::readFrontMatter(const fs::path& file) {
    std::optional<std::string> text = readItemText(file);
    if (!text) {
        return std::nullopt;
    }
    return MarkdownSerializer::parseFrontMatter(*text);
}

std::optional<ItemFileRead> ConcreteWorkspaceManager::readFrontMatterAndHash(const fs::path& file) {
    std::optional<std::string> text = readItemText(file);
    if (!text) {
        return std::nullopt;
    }
    return ItemFileRead{.frontMatter = MarkdownSerializer::parseFrontMatter(*text),
                        .hash = platform::sha256Hex(*text)};
}

std::string ConcreteWorkspaceManager::fileHash(const fs::path& file) const {
    return itemFileHash(file);
}

bool ConcreteWorkspaceManager::isUnchanged(const ContentItem& item, const Space& space) const {
    if (!item.contentHash) {
        return true;
    }
    fs::path file = fileURL(item, space);
    if (!platform::existsNoFollow(file)) {
        return false;
    }
    return fileHash(file) == *item.contentHash;
}

std::vector<fs::path> ConcreteWorkspaceManager::listContentFiles(const Space& space) const {
    // The sync engine removes listed files the cloud does not know, so a
    // content folder reached through a link (which could list files anywhere)
    // lists nothing.
    const fs::path root = workspaceRoot();
    fs::path content;
    try {
        std::vector<std::string> segments = WorkspaceFileNaming::spaceFolderSegments(space);
        segments.push_back("content");
        content = platform::safeJoinFolder(root, segments);
    } catch (const platform::UnsafePathError&) {
        return {};
    }
    // A downloaded "notes.md" among an item's attachments is not an item.
    auto descend = [&root](const platform::DirectoryEntry& entry) {
        return !WorkspaceFileNaming::inAttachmentsFolder(root, entry.path);
    };
    std::vector<fs::path> files;
    for (auto& entry : platform::walkVisible(content, descend)) {
        if (entry.type == fs::file_type::regular && entry.path.extension() == ".md" &&
            entry.path.filename() != "AGENTS.md") {
            files.push_back(std::move(entry.path));
        }
    }
    return files;
}

}  // namespace tessaline::core
