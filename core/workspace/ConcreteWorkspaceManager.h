#pragma once

#include <mutex>

#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "core/workspace/WorkspaceManagerProtocol.h"

namespace tessaline::core {

// Holds no lock across file work: each operation copies the root once at its
// start, so setting a new root never disturbs operations already running.
class ConcreteWorkspaceManager : public WorkspaceManagerProtocol {
  public:
    // Touches no file.
    explicit ConcreteWorkspaceManager(std::filesystem::path workspaceRoot);

    std::filesystem::path workspaceRoot() const override;
    void setWorkspaceRoot(std::filesystem::path root);

    void writeItem(const ContentItem& item, const Space& space) override;
    void deleteItem(const ContentItem& item, const Space& space) override;
    void moveItem(const ContentItem& item, const Space& from, const Space& to) override;
    // A space whose folders cannot be formed or pass through a symbolic link
    // is skipped (its items fail one by one when written); other failures are
    // thrown at once.
    void ensureStructure(const std::vector<Space>& spaces) override;
    std::optional<ParsedFrontMatter> readFrontMatter(const std::filesystem::path& file) override;
    std::optional<ItemFileRead> readFrontMatterAndHash(const std::filesystem::path& file) override;
    // A symbolic link, folder or FIFO at the path fails like a missing file.
    std::string fileHash(const std::filesystem::path& file) const override;
    bool isUnchanged(const ContentItem& item, const Space& space) const override;
    std::filesystem::path fileURL(const ContentItem& item, const Space& space) const override;
    // Walks the space's content folder, skipping hidden entries and each type
    // folder's "attachments" folder, in walk order. A content folder that is
    // (or lies below) a symbolic link below the root lists nothing.
    std::vector<std::filesystem::path> listContentFiles(const Space& space) const override;

    WorkspaceFileNaming naming;
    MarkdownSerializer serializer;

  private:
    mutable std::mutex rootMutex_;
    std::filesystem::path workspaceRoot_;
};

}  // namespace tessaline::core
