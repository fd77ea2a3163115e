#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/model/LocalAttachment.h"

namespace tessaline::core {

// Places each attachment in its item's attachment folder
// (<space folder>/content/<type>s/attachments/<item folder>/) either as the
// downloaded file under its own name (shortened when it is too long for one,
// WorkspaceFileNaming::attachmentFileName) or as a "<name>.stub" placeholder.
// Operations on one manager run one at a time. Names from the cloud are
// checked: an attachment whose file name or item folder cannot be a path
// segment fails with platform::UnsafePathError, and so does a folder that
// does not lie below the root or that is reached through a symbolic link
// below it (attachmentsDirectory of the current root gives the right one).
class AttachmentManager {
  public:
    // Touches no file.
    explicit AttachmentManager(std::filesystem::path workspaceRoot);

    void updateWorkspaceRoot(std::filesystem::path root);
    std::filesystem::path workspaceRoot() const;

    // spaceFolder is the relative text WorkspaceFileNaming::spaceFolder gives.
    std::filesystem::path attachmentsDirectory(std::string_view itemFolder,
                                               std::string_view typeKey,
                                               std::string_view spaceFolder) const;

    // Creates the folder and writes the stub atomically, replacing an older one.
    void writeStub(const LocalAttachment& attachment, const std::filesystem::path& folder);
    // Writes the bytes atomically and durably under the attachment's name (an
    // interrupted download never leaves a partial file there), then removes
    // the stub. Returns the file's path.
    std::filesystem::path storeDownloaded(const LocalAttachment& attachment, std::string_view bytes,
                                          const std::filesystem::path& folder);
    // As storeDownloaded, for a body already written whole and durably to
    // `staged` in the folder: moves it under the attachment's name, replacing
    // an older file, then removes the stub. Returns the file's path.
    std::filesystem::path storeDownloadedFile(const LocalAttachment& attachment,
                                              const std::filesystem::path& staged,
                                              const std::filesystem::path& folder);
    // Removes the downloaded file, then writes the stub.
    void revertToStub(const LocalAttachment& attachment, const std::filesystem::path& folder);
    // Removes the file and the stub, then the folder when nothing is left in it.
    void removeAttachmentFiles(const LocalAttachment& attachment,
                               const std::filesystem::path& folder);

    static bool isDownloaded(const LocalAttachment& attachment,
                             const std::filesystem::path& folder);
    static std::filesystem::path localFileURL(const LocalAttachment& attachment,
                                              const std::filesystem::path& folder);
    static std::string stubText(const LocalAttachment& attachment);

  private:
    // The file name (with the suffix) in the folder, checked as a path below the root.
    std::filesystem::path entryIn(const std::filesystem::path& folder, const std::string& filename,
                                  std::string_view suffix = {}) const;
    void writeStubLocked(const LocalAttachment& attachment, const std::filesystem::path& folder);

    mutable std::mutex mutex_;
    std::filesystem::path workspaceRoot_;
};

}  // namespace tessaline::core
