/*
 * Turns recorded requests into replies over one in-memory organisation: a request enters handle
 * together with a base URL, and a status, body and content type come out. The other public methods
 * edit items, spaces and attachments directly, without a request. Organisation-wide data sits in
 * public members open to direct change, while items, attachment records and idempotency
 * bookkeeping are private and reached through methods.
 */
#pragma once

// The service behind FakeCloud: in-memory organisation state and the
// handling of each endpoint. Not thread-safe; FakeCloud serialises calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/FakeCloud.h"

namespace tessaline::testsupport {

struct FakeReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

class FakeCloudState {
  public:
    FakeCloudState();

    // Normal handling of one request; baseURL is where signed URLs point.
    FakeReply handle(const RecordedRequest& request, const std::string& baseURL);

    core::ContentItem createItem(const core::Space& space, const std::string& typeKey,
                                 const std::string& title, const std::optional<std::string>& status,
                                 const std::optional<std::string>& body);
    // Takes a whole item and returns one whose version has moved on: an item created at version 1
    // comes back as 2 after its first put.
    core::ContentItem putItem(core::ContentItem item);
    core::ContentItem archiveItem(const platform::Uuid& id);
    core::ContentItem restoreItem(const platform::Uuid& id);
    std::vector<core::ContentItem> items() const;
    const core::ContentItem* findItem(const platform::Uuid& id) const;
    const core::Space* findSpace(const platform::Uuid& id) const;
    void removeSpace(const platform::Uuid& id);
    core::ContentAttachment addAttachment(const platform::Uuid& contentItemId,
                                          const std::string& filename, std::string bytes,
                                          std::optional<std::string> mimeType);
    void removeAttachment(const platform::Uuid& id);
    std::vector<core::ContentAttachment> attachmentList() const;

    core::Organization organization;
    core::OrgMember member;
    std::vector<core::Space> spaces;
    // Unset and empty are different states for the optional members, so an empty list does not
    // stand for "not set".
    std::optional<std::vector<core::ContentTypePermission>> permissions;
    std::optional<core::RegistryData> registry;
    std::optional<std::vector<core::PinnedContentType>> pinnedTypes;
    std::optional<core::OnboardingInfo> onboarding;
    std::vector<core::TeamMember> teamMembers;
    std::vector<core::ChangeLogEntry> changeLog;
    // Advances with each logged edit; create, update, move, archive and restore on a new state
    // leave it at 5.
    std::int64_t latestSeq = 0;
    bool needsFullSync = false;
    std::vector<platform::Json> registrations;
    std::map<platform::Uuid, std::string> attachmentBytes;

  private:
    FakeReply syncState(const RecordedRequest& request);
    FakeReply snapshotPage(std::int64_t offset, std::int64_t limit, bool first);
    FakeReply changesPage(std::int64_t sinceSeq, std::int64_t limit);
    FakeReply upsert(const platform::Json& body);
    FakeReply archiveOrRestore(const platform::Json& body, bool archive);
    FakeReply move(const platform::Json& body);
    FakeReply members(const RecordedRequest& request);
    FakeReply registerClient(const platform::Json& body);
    FakeReply myOrgs();
    FakeReply search(const RecordedRequest& request);
    FakeReply attachmentURL(const std::string& id, const std::string& baseURL);
    FakeReply signedDownload(const RecordedRequest& request);
    FakeReply uploadAttachment(const RecordedRequest& request);

    void checkOrg(const std::string& orgId) const;
    // Only a move has an old space to record; other operations leave oldSpace null.
    void log(const std::string& operation, const core::ContentItem& item,
             const core::Space* oldSpace = nullptr);
    std::string nextContentId(const std::string& typeKey);
    std::vector<core::ContentAttachment> attachmentsOf(
        const std::vector<platform::Uuid>& items) const;

    // items_ sorts by id, so any other order has to live here, and the two must hold the same ids.
    std::vector<platform::Uuid> itemOrder_;
    std::map<platform::Uuid, core::ContentItem> items_;
    std::vector<core::ContentAttachment> attachments_;
    // Lets a repeated creation find the item its key already made, so a retry adds neither an item
    // nor a log entry.
    std::map<std::string, platform::Uuid> createdByIdempotencyKey_;
    std::map<std::string, platform::Uuid> registrationByMachine_;
    std::map<std::string, std::int64_t> contentCounters_;
};

}  // namespace tessaline::testsupport
