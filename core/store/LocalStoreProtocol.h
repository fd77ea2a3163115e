#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/model/AttachmentDownloadStatus.h"
#include "core/model/CapabilityDefinition.h"
#include "core/model/ChangeLogEntry.h"
#include "core/model/ContentItem.h"
#include "core/model/ContentTypeDefinition.h"
#include "core/model/DirtyFile.h"
#include "core/model/LocalAttachment.h"
#include "core/model/OnboardingInfo.h"
#include "core/model/OrgMember.h"
#include "core/model/Space.h"
#include "core/model/SyncStateResponse.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// The tombstone of an item whose file was deleted locally.
struct DeletedContent {
    platform::Uuid id;
    std::int64_t version;

    friend bool operator==(const DeletedContent&, const DeletedContent&) = default;
};

// What this program last wrote into an item's file, or read from it and
// sent: the hash of those bytes. A file whose bytes hash otherwise holds an
// edit not yet sent, whatever version the item's row has reached since.
struct FileBase {
    platform::Uuid id;
    std::string hash;

    friend bool operator==(const FileBase&, const FileBase&) = default;
};

// What this program last sent of an item and what the cloud made of it: the
// hash of the bytes sent, the file they were read from, the version that file
// was based on and the version the cloud gave them. A later file is judged by
// it: at that path and on that base it is an edit of what was sent.
struct SentUpload {
    platform::Uuid id;
    std::string hash;
    std::string path;
    std::int64_t basedOn = 0;
    std::int64_t version = 0;

    friend bool operator==(const SentUpload&, const SentUpload&) = default;
};

// A new file's creation, recorded before its request is sent: the file it
// was read from (its path, device and inode) and what was sent from it; once
// the reply came, the item the cloud made and when. A file found again
// (saved at that path, moved, or sent again after a kill) is told by it as
// that creation's, not as one more new item.
struct CreationRecord {
    platform::Uuid key;  // the idempotency key sent
    platform::Uuid orgId;
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string hash;  // of the bytes the cloud's item is made of
    std::string typeKey;
    std::string title;
    platform::Instant sentAt;
    // Of the reply.
    std::optional<platform::Uuid> itemId;
    std::optional<std::string> contentId;
    std::optional<std::int64_t> version;
    std::optional<platform::Instant> repliedAt;

    friend bool operator==(const CreationRecord&, const CreationRecord&) = default;
};

// An organisation's stored spaces with the folders recorded for them (also
// for spaces no longer listed).
struct OrganizationSpaces {
    platform::Uuid orgId;
    std::vector<Space> spaces;
    std::vector<SpaceFolderRecord> folders;
};

// The folder given to an organisation in the workspace (a name directly in
// it) and, while the organisation's files are still being moved there from a
// former folder, that folder's name.
struct OrganizationFolderRecord {
    platform::Uuid orgId;
    std::string folder;
    std::optional<std::string> movingFrom;

    friend bool operator==(const OrganizationFolderRecord&,
                           const OrganizationFolderRecord&) = default;
};

// The local database of synced state. Every operation blocks until done, may
// be called from any thread, and throws the database layer's error
// (platform::DatabaseError, platform::RowDecodingError) unchanged. Each write
// is one transaction: on failure the database is as it was before the call.
class LocalStoreProtocol {
  public:
    virtual ~LocalStoreProtocol() = default;

    // ---- sync state ----
    virtual std::optional<std::int64_t> latestSeq(const platform::Uuid& orgId) = 0;
    virtual void saveSyncCursor(const platform::Uuid& orgId, std::int64_t latestSeq) = 0;
    virtual void upsertContentItems(const std::vector<ContentItem>& items) = 0;
    virtual std::vector<ContentItem> fetchContentItems(const platform::Uuid& orgId) = 0;
    virtual void deleteContentItems(const std::vector<platform::Uuid>& ids) = 0;
    virtual void applyFullSync(const SyncStateResponse& response, const platform::Uuid& orgId) = 0;
    virtual void applyChanges(const std::vector<ChangeLogEntry>& changes,
                              const std::vector<ContentItem>& items,
                              const std::optional<platform::Uuid>& orgId) = 0;
    virtual void replaceSpaces(const std::vector<Space>& spaces, const platform::Uuid& orgId) = 0;
    virtual std::vector<Space> fetchSpaces(const platform::Uuid& orgId) = 0;
    // Every stored space, one list per organisation: MCP mode knows no
    // organisation id, yet must find the folder of the space an agent writes
    // into, which is named among its organisation's spaces.
    virtual std::vector<OrganizationSpaces> fetchAllSpaces() = 0;

    // ---- space folders ----
    // The folders given to the organisation's spaces, listed or not: one per
    // space, the folder its files are in, whatever type it had then.
    virtual std::vector<SpaceFolderRecord> fetchSpaceFolders(const platform::Uuid& orgId) = 0;
    // Records these folders, each replacing its space's record of whatever
    // type (a space has one current folder), as one batch: each is judged
    // against the records as the batch leaves them, so spaces that trade
    // folders are recorded in their new ones. A folder that another space of
    // the organisation keeps stays that space's, and of two records of the
    // batch for one folder, or for one space, only the first is made.
    virtual void recordSpaceFolders(const std::vector<SpaceFolderRecord>& records,
                                    const platform::Uuid& orgId) = 0;

    // ---- organisation folders ----
    // Every organisation's record.
    virtual std::vector<OrganizationFolderRecord> fetchOrganizationFolders() = 0;
    // Records (replaces) the organisation's record.
    virtual void recordOrganizationFolder(const OrganizationFolderRecord& record) = 0;
    // Ends the move of the organisation's files from the folder `from` to
    // `to` (both absolute): the paths recorded below `from` (dirty files,
    // deletion records) are moved below `to`, and the record no longer names
    // a folder moved from. An entry whose path below `to` is recorded already
    // gives way to that one.
    virtual void finishOrganizationFolderMove(const platform::Uuid& orgId,
                                              const std::filesystem::path& from,
                                              const std::filesystem::path& to) = 0;

    virtual void saveMembers(const std::vector<OrgMember>& members) = 0;
    // The signed-in member's row of the organisation, as the last sync stored
    // it: the row of the user `userId`; when that user is not known, the
    // organisation's only row (absent when it has several).
    virtual std::optional<OrgMember> fetchCurrentMember(
        const platform::Uuid& orgId, const std::optional<platform::Uuid>& userId) = 0;
    virtual void replaceContentTypes(const std::vector<ContentTypeDefinition>& definitions) = 0;
    virtual std::vector<ContentTypeDefinition> fetchContentTypes() = 0;
    virtual std::vector<CapabilityDefinition> fetchCapabilities() = 0;

    // ---- dirty files ----
    virtual void markDirty(const std::string& path, const std::string& changeType) = 0;
    virtual std::vector<DirtyFile> fetchDirtyFiles() = 0;
    // Removes the entries of these paths, whatever they hold now.
    virtual void clearDirtyFiles(const std::vector<std::string>& paths) = 0;
    // Removes the entries as they were read by fetchDirtyFiles: an entry
    // marked again since then (a later detection time) stays, so an edit
    // made during an upload is not lost.
    virtual void clearDirtyFiles(const std::vector<DirtyFile>& entries) = 0;

    // ---- deletion records ----
    virtual void recordDeletedContent(const std::string& path, const platform::Uuid& contentId,
                                      std::int64_t version) = 0;
    virtual std::optional<DeletedContent> deletedContent(const std::string& path) = 0;
    // Removes the tombstones of these paths once their items are archived, so
    // that a later file at the same path is never taken for the old item.
    virtual void clearDeletedContent(const std::vector<std::string>& paths) = 0;

    // The dirty marks, deletion records and sent uploads' files of the path
    // `from` and of the paths below it go to the same paths below `to`: the
    // folder they lie in (or the file) was moved there. A path `to` already has an entry for keeps
    // that one.
    virtual void moveFilePaths(const std::string& from, const std::string& to) = 0;

    // ---- file bases ----
    // Records (replaces) the bases of these items' files.
    virtual void recordFileBases(const std::vector<FileBase>& bases) = 0;
    // The bases of the organisation's stored items.
    virtual std::vector<FileBase> fetchFileBases(const platform::Uuid& orgId) = 0;

    // ---- sent uploads ----
    // Records (replaces) the last upload of these items the cloud accepted.
    virtual void recordSentUploads(const std::vector<SentUpload>& uploads) = 0;
    // The last accepted upload of each of the organisation's stored items.
    virtual std::vector<SentUpload> fetchSentUploads(const platform::Uuid& orgId) = 0;

    // ---- creation records ----
    // Records (replaces, by key) these creations.
    virtual void recordCreations(const std::vector<CreationRecord>& records) = 0;
    virtual std::vector<CreationRecord> fetchCreations(const platform::Uuid& orgId) = 0;
    virtual void forgetCreations(const std::vector<platform::Uuid>& keys) = 0;

    // ---- attachments ----
    virtual void saveAttachments(const std::vector<LocalAttachment>& attachments) = 0;
    virtual std::vector<LocalAttachment> fetchAttachments(const platform::Uuid& contentItemId) = 0;
    virtual void updateDownloadStatus(const platform::Uuid& attachmentId,
                                      AttachmentDownloadStatus status) = 0;
    virtual std::vector<LocalAttachment> fetchPendingDownloads(std::int64_t limit) = 0;
    virtual std::int64_t totalDownloadedBytes() = 0;
    virtual std::vector<LocalAttachment> fetchDownloadedByLastAccess() = 0;
    virtual void touchAttachment(const platform::Uuid& attachmentId) = 0;
    virtual void deleteAttachments(const std::vector<platform::Uuid>& attachmentIds) = 0;
    virtual std::vector<LocalAttachment> fetchAllAttachments() = 0;

    // ---- onboarding ----
    virtual std::optional<OnboardingInfo> fetchOnboardingState(const platform::Uuid& memberId) = 0;
    virtual void saveOnboardingState(const platform::Uuid& memberId,
                                     const OnboardingInfo& onboarding) = 0;
};

}  // namespace tessaline::core
