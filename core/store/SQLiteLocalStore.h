#pragma once

#include <memory>
#include <string>

#include "core/model/CapabilityDefinition.h"
#include "core/store/LocalStoreProtocol.h"
#include "platform/sqlite/Database.h"
#include "platform/time/Clock.h"

namespace tessaline::core {

// The local store on SQLite. Immutable after construction and safe to share
// between threads without a lock: writes run one at a time on the single
// writer connection, each as one immediate transaction; reads run side by
// side on up to five reader connections and see the state committed before
// they began.
class SQLiteLocalStore final : public LocalStoreProtocol {
  public:
    // How long a write waits while another process (the program's MCP mode)
    // holds the write lock, before it fails with SQLite's busy error.
    static constexpr std::chrono::milliseconds kWriterBusyTimeout{5000};

    // Opens (creating folders and file when missing) the database at `path`
    // and brings its schema up to date. The file and the files SQLite keeps
    // beside it are the owner's alone (0600), also when found wider, and are
    // never opened through a link (platform::RefusedDatabaseFileError, also
    // for no regular file or another user's; platform::FileSystemOwnerError
    // when the file system gives every new file there another owner). Throws
    // std::filesystem::filesystem_error when the folder cannot be made,
    // platform::DatabaseError otherwise; it
    // never deletes, moves or repairs the file. The clock gives the times the
    // store records (dirty marks, sync and access times, deletions).
    explicit SQLiteLocalStore(const std::string& path,
                              std::shared_ptr<platform::Clock> clock = platform::systemClock());
    // A private in-memory database on one connection, gone with the object.
    explicit SQLiteLocalStore(std::shared_ptr<platform::Clock> clock = platform::systemClock());
    SQLiteLocalStore(const SQLiteLocalStore&) = delete;
    SQLiteLocalStore& operator=(const SQLiteLocalStore&) = delete;

    std::optional<std::int64_t> latestSeq(const platform::Uuid& orgId) override;
    void saveSyncCursor(const platform::Uuid& orgId, std::int64_t latestSeq) override;
    void upsertContentItems(const std::vector<ContentItem>& items) override;
    std::vector<ContentItem> fetchContentItems(const platform::Uuid& orgId) override;
    void deleteContentItems(const std::vector<platform::Uuid>& ids) override;
    void applyFullSync(const SyncStateResponse& response, const platform::Uuid& orgId) override;
    void applyChanges(const std::vector<ChangeLogEntry>& changes,
                      const std::vector<ContentItem>& items,
                      const std::optional<platform::Uuid>& orgId) override;
    void replaceSpaces(const std::vector<Space>& spaces, const platform::Uuid& orgId) override;
    std::vector<Space> fetchSpaces(const platform::Uuid& orgId) override;
    std::vector<OrganizationSpaces> fetchAllSpaces() override;
    std::vector<SpaceFolderRecord> fetchSpaceFolders(const platform::Uuid& orgId) override;
    void recordSpaceFolders(const std::vector<SpaceFolderRecord>& records,
                            const platform::Uuid& orgId) override;
    std::vector<OrganizationFolderRecord> fetchOrganizationFolders() override;
    void recordOrganizationFolder(const OrganizationFolderRecord& record) override;
    void finishOrganizationFolderMove(const platform::Uuid& orgId,
                                      const std::filesystem::path& from,
                                      const std::filesystem::path& to) override;
    void saveMembers(const std::vector<OrgMember>& members) override;
    std::optional<OrgMember> fetchCurrentMember(
        const platform::Uuid& orgId, const std::optional<platform::Uuid>& userId) override;
    void replaceContentTypes(const std::vector<ContentTypeDefinition>& definitions) override;
    std::vector<ContentTypeDefinition> fetchContentTypes() override;
    std::vector<CapabilityDefinition> fetchCapabilities() override;

    void markDirty(const std::string& path, const std::string& changeType) override;
    std::vector<DirtyFile> fetchDirtyFiles() override;
    void clearDirtyFiles(const std::vector<std::string>& paths) override;
    void clearDirtyFiles(const std::vector<DirtyFile>& entries) override;

    void recordDeletedContent(const std::string& path, const platform::Uuid& contentId,
                              std::int64_t version) override;
    std::optional<DeletedContent> deletedContent(const std::string& path) override;
    void clearDeletedContent(const std::vector<std::string>& paths) override;
    void moveFilePaths(const std::string& from, const std::string& to) override;

    void recordFileBases(const std::vector<FileBase>& bases) override;
    std::vector<FileBase> fetchFileBases(const platform::Uuid& orgId) override;
    void recordSentUploads(const std::vector<SentUpload>& uploads) override;
    std::vector<SentUpload> fetchSentUploads(const platform::Uuid& orgId) override;

    void recordCreations(const std::vector<CreationRecord>& records) override;
    std::vector<CreationRecord> fetchCreations(const platform::Uuid& orgId) override;
    void forgetCreations(const std::vector<platform::Uuid>& keys) override;

    void saveAttachments(const std::vector<LocalAttachment>& attachments) override;
    std::vector<LocalAttachment> fetchAttachments(const platform::Uuid& contentItemId) override;
    void updateDownloadStatus(const platform::Uuid& attachmentId,
                              AttachmentDownloadStatus status) override;
    std::vector<LocalAttachment> fetchPendingDownloads(std::int64_t limit) override;
    std::int64_t totalDownloadedBytes() override;
    std::vector<LocalAttachment> fetchDownloadedByLastAccess() override;
    void touchAttachment(const platform::Uuid& attachmentId) override;
    void deleteAttachments(const std::vector<platform::Uuid>& attachmentIds) override;
    std::vector<LocalAttachment> fetchAllAttachments() override;

    std::optional<OnboardingInfo> fetchOnboardingState(const platform::Uuid& memberId) override;
    void saveOnboardingState(const platform::Uuid& memberId,
                             const OnboardingInfo& onboarding) override;

  private:
    SQLiteLocalStore(std::shared_ptr<platform::Database> database,
                     std::shared_ptr<platform::Clock> clock);

    std::vector<LocalAttachment> fetchAttachmentRows(std::string_view sql,
                                                     const platform::StatementArguments& arguments);

    const std::shared_ptr<platform::Database> dbPool_;
    const std::shared_ptr<platform::Clock> clock_;
};

}  // namespace tessaline::core
