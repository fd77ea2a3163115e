/*
 * Turns an attachment and its item folder into paths below the workspace root, and swaps the stub
 * and the downloaded file at those paths. A folder from attachmentsDirectory is handed to the
 * writing methods, which pass it through entryIn to tie it to the current root again before they
 * touch a file. They hold mutex_ across both the path checks and the file changes, so the root
 * cannot change in between. The static helpers take no lock and know nothing of the root.
 */
#include "core/workspace/AttachmentManager.h"

#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {
namespace fs = std::filesystem;

AttachmentManager::AttachmentManager(fs::path workspaceRoot)
    : workspaceRoot_(std::move(workspaceRoot)) {}

void AttachmentManager::updateWorkspaceRoot(fs::path root) {
    std::lock_guard lock(mutex_);
    workspaceRoot_ = std::move(root);
}

fs::path AttachmentManager::workspaceRoot() const {
    std::lock_guard lock(mutex_);
    return workspaceRoot_;
}

fs::path AttachmentManager::attachmentsDirectory(std::string_view itemFolder,
                                                 std::string_view typeKey,
                                                 std::string_view spaceFolder) const {
    // One copy taken under the lock serves the checks and the join, even if updateWorkspaceRoot
    // runs meanwhile.
    fs::path root = workspaceRoot();
    // Both names are checked before they are built into the path. Afterwards a type key of ".."
    // would have become the ordinary name "..s", and an item folder "a/b" would look like two
    // valid levels.
    platform::checkSegment(typeKey, root);
    platform::checkSegment(itemFolder, root);
    // One join from the root, so that no folder on the way is a link.
    return platform::safeJoinRelative(root, std::string(spaceFolder) + "/content/" +
                                                std::string(typeKey) + "s/attachments/" +
                                                std::string(itemFolder));
}

// The caller must hold mutex_. The root is read from the member because workspaceRoot() would lock
// the same non-recursive mutex again.
fs::path AttachmentManager::entryIn(const fs::path& folder, const std::string& filename,
                                    std::string_view suffix) const {
    platform::checkSegment(filename, folder);
    // The folder is reduced to its part below the root and joined again from there, so links
    // between the root and the folder are checked too. A folder computed for an earlier root is
    // refused here unless it also lies below the new one.
    auto relative = platform::relativeBelow(workspaceRoot_, folder);
    if (!relative) {
        throw platform::UnsafePathError("attachment folder lies outside the workspace",
                                        workspaceRoot_, folder.string());
    }
    return platform::safeJoinRelative(workspaceRoot_,
                                      *relative + "/" + filename + std::string(suffix));
}

fs::path AttachmentManager::localFileURL(const LocalAttachment& attachment,
                                         const fs::path& folder) {
    return platform::safeJoin(folder, {WorkspaceFileNaming::attachmentFileName(attachment)});
}

bool AttachmentManager::isDownloaded(const LocalAttachment& attachment, const fs::path& folder) {
    return platform::existsNoFollow(localFileURL(attachment, folder));
}

std::string AttachmentManager::stubText(const LocalAttachment& attachment) {
    std::string text = "[tessaline-attachment-stub]\n";
    text += "id = " + attachment.id.upper() + "\n";
    text += "filename = " + attachment.filename + "\n";
    // Unset values become "unknown" and 0, so size_bytes = 0 can mean either an empty attachment
    // or one of unknown size.
    text += "mime_type = " + attachment.mimeType.value_or("unknown") + "\n";
    text += "size_bytes = " + std::to_string(attachment.sizeBytes.value_or(0)) + "\n";
    text += "content_item_id = " + attachment.contentItemId.upper() + "\n";
    text += "status = not_downloaded\n";
    text += "\n";
    text += "To download: tessaline attachment download " + attachment.id.upper();
    return text;
}

// The caller must hold mutex_. The path is checked before the folder is created, so a refused name
// leaves no directory behind.
void AttachmentManager::writeStubLocked(const LocalAttachment& attachment, const fs::path& folder) {
    fs::path stub = entryIn(folder, WorkspaceFileNaming::attachmentFileName(attachment), ".stub");
    fs::create_directories(folder);
    platform::writeFileAtomically(stub, stubText(attachment));
}

void AttachmentManager::writeStub(const LocalAttachment& attachment, const fs::path& folder) {
    std::lock_guard lock(mutex_);
    writeStubLocked(attachment, folder);
}

fs::path AttachmentManager::storeDownloaded(const LocalAttachment& attachment,
                                            std::string_view bytes, const fs::path& folder) {
    std::lock_guard lock(mutex_);
    fs::path file = entryIn(folder, WorkspaceFileNaming::attachmentFileName(attachment));
    fs::path stub = entryIn(folder, WorkspaceFileNaming::attachmentFileName(attachment), ".stub");
    fs::create_directories(folder);
    // The stub goes only after the file is in place and flushed. If the write throws, the stub
    // still marks the attachment as not downloaded.
    platform::writeFileAtomically(file, bytes, platform::Durability::flushed);
    if (platform::existsNoFollow(stub)) {
        fs::remove(stub);
    }
    return file;
}

fs::path AttachmentManager::storeDownloadedFile(const LocalAttachment& attachment,
                                                const fs::path& staged, const fs::path& folder) {
    std::lock_guard lock(mutex_);
    fs::path file = entryIn(folder, attachment.filename);
    fs::path stub = entryIn(folder, attachment.filename, ".stub");
    fs::rename(staged, file);
    if (platform::existsNoFollow(stub)) {
        fs::remove(stub);
    }
    return file;
}

void AttachmentManager::revertToStub(const LocalAttachment& attachment, const fs::path& folder) {
    std::lock_guard lock(mutex_);
    fs::path file = entryIn(folder, WorkspaceFileNaming::attachmentFileName(attachment));
    if (platform::existsNoFollow(file)) {
        fs::remove(file);
    }
    // The unlocked form is needed here, since writeStub would wait for the mutex this method
    // already holds.
    writeStubLocked(attachment, folder);
}

void AttachmentManager::removeAttachmentFiles(const LocalAttachment& attachment,
                                              const fs::path& folder) {
    std::lock_guard lock(mutex_);
    fs::path file = entryIn(folder, WorkspaceFileNaming::attachmentFileName(attachment));
    fs::path stub = entryIn(folder, WorkspaceFileNaming::attachmentFileName(attachment), ".stub");
    if (platform::existsNoFollow(file)) {
        fs::remove(file);
    }
    if (platform::existsNoFollow(stub)) {
        fs::remove(stub);
    }
    // Tidying the folder is best effort: with the error code, a missing folder or a failed removal
    // is passed over, so removing the same attachment twice is no error.
    std::error_code ec;
    if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder, ec);
    }
}

}  // namespace tessaline::core
