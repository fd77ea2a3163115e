#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/workspace/MarkdownSerializer.h"

namespace tessaline::core {

// One read of an item file: what its front matter says (nothing when it has
// none) and the hash of the very bytes that was parsed from.
struct ItemFileRead {
    std::optional<ParsedFrontMatter> frontMatter;
    // SHA-256, 64 lower-case hexadecimal digits.
    std::string hash;
};

// How the sync engine touches item files. Every operation blocks; callers keep
// them off the UI thread. Failures are std::filesystem::filesystem_error
// (platform::UnsafePathError, one of them, for an item whose names cannot
// form a path below the root).
class WorkspaceManagerProtocol {
  public:
    virtual ~WorkspaceManagerProtocol() = default;

    virtual std::filesystem::path workspaceRoot() const = 0;
    // Creates the parent folders and writes the item file atomically, replacing
    // it; platform::FileTooLargeError, writing nothing, when the file would hold
    // more than an item file may (kMaxItemFileBytes).
    virtual void writeItem(const ContentItem& item, const Space& space) = 0;
    // Removes the item file when it exists.
    virtual void deleteItem(const ContentItem& item, const Space& space) = 0;
    // Moves the item file from its path in one space to its path in another;
    // writes it afresh when there is no file to move; never replaces a file.
    virtual void moveItem(const ContentItem& item, const Space& from, const Space& to) = 0;
    // The fixed folders of the workspace and of each space.
    virtual void ensureStructure(const std::vector<Space>& spaces) = 0;
    // Nothing when no regular file is at the path or it has no readable front
    // matter; throws when the file cannot be read or is not UTF-8, and
    // platform::FileTooLargeError when it holds more than an item file may
    // (kMaxItemFileBytes).
    virtual std::optional<ParsedFrontMatter> readFrontMatter(const std::filesystem::path& file) = 0;
    // The file's front matter and hash from one read, so a save landing
    // meanwhile cannot pair one version's fields with another's hash; nothing
    // when no regular file is at the path, and throws as readFrontMatter.
    virtual std::optional<ItemFileRead> readFrontMatterAndHash(
        const std::filesystem::path& file) = 0;
    // SHA-256 of the file's bytes, 64 lower-case hexadecimal digits; the same
    // bound holds.
    virtual std::string fileHash(const std::filesystem::path& file) const = 0;
    // True when the item has no content hash or its file still has that hash.
    virtual bool isUnchanged(const ContentItem& item, const Space& space) const = 0;
    virtual std::filesystem::path fileURL(const ContentItem& item, const Space& space) const = 0;
    // The item files (regular "*.md" files other than AGENTS.md) of a space.
    virtual std::vector<std::filesystem::path> listContentFiles(const Space& space) const = 0;
};

}  // namespace tessaline::core
