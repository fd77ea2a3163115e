#pragma once

// A sync engine over a real store file and a real workspace folder, with the
// cloud, the watcher and time scripted by the test.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/store/SQLiteLocalStore.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/Scheduler.h"
#include "testing/main/TempDir.h"

namespace tessaline::core::synctest {

namespace fs = std::filesystem;

inline platform::Uuid uuid(int number) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *platform::Uuid::parse(text);
}

inline platform::Instant at(const char* text) {
    return *platform::parseISO8601(text);
}

inline Space makeSpace(int id, std::string type, std::string name) {
    return Space{.spaceType = std::move(type),
                 .spaceId = uuid(id),
                 .spaceName = std::move(name),
                 .permission = "write"};
}

inline ContentItem makeItem(int id, std::string contentId, const Space& space,
                            std::optional<std::string> status = "todo",
                            std::optional<std::string> slug = std::nullopt) {
    ContentItem item{.id = uuid(id),
                     .contentId = std::move(contentId),
                     .slug = std::move(slug),
                     .typeKey = "task",
                     .title = "Title"};
    item.status = std::move(status);
    item.body = "Body";
    item.spaceType = space.spaceType;
    item.spaceId = space.spaceId;
    item.version = 1;
    return item;
}

inline ChangeLogEntry change(std::int64_t seq, std::string operation, const ContentItem& item,
                             std::optional<platform::Uuid> oldSpaceId = std::nullopt) {
    return ChangeLogEntry{.seq = seq,
                          .operation = std::move(operation),
                          .itemId = item.id,
                          .spaceType = item.spaceType,
                          .spaceId = item.spaceId,
                          .oldSpaceId = oldSpaceId};
}

inline SyncStateResponse snapshot(std::int64_t latestSeq, std::vector<Space> spaces,
                                  std::vector<ContentItem> content) {
    SyncStateResponse reply{.mode = "full", .latestSeq = latestSeq};
    reply.spaces = std::move(spaces);
    reply.content = std::move(content);
    reply.attachments = std::vector<ContentAttachment>{};
    return reply;
}

inline SyncStateResponse changes(std::int64_t latestSeq, std::optional<std::vector<Space>> spaces,
                                 std::vector<ChangeLogEntry> entries,
                                 std::vector<ContentItem> content) {
    SyncStateResponse reply{.mode = "incremental", .latestSeq = latestSeq};
    reply.spaces = std::move(spaces);
    reply.changes = std::move(entries);
    reply.content = std::move(content);
    reply.attachments = std::vector<ContentAttachment>{};
    return reply;
}

// The store over a real file; an operation named in `failing` throws instead.
class ScriptedStore final : public LocalStoreProtocol {
  public:
    explicit ScriptedStore(const std::string& path) : real(path) {}

    std::set<std::string> failing;

    std::optional<std::int64_t> latestSeq(const platform::Uuid& orgId) override {
        check("latestSeq");
        return real.latestSeq(orgId);
    }
    void saveSyncCursor(const platform::Uuid& orgId, std::int64_t seq) override {
        check("saveSyncCursor");
        real.saveSyncCursor(orgId, seq);
    }
    void upsertContentItems(const std::vector<ContentItem>& items) override {
        check("upsertContentItems");
        real.upsertContentItems(items);
    }
    std::vector<ContentItem> fetchContentItems(const platform::Uuid& orgId) override {
        check("fetchContentItems");
        return real.fetchContentItems(orgId);
    }
    void deleteContentItems(const std::vector<platform::Uuid>& ids) override {
        check("deleteContentItems");
        real.deleteContentItems(ids);
    }
    void applyFullSync(const SyncStateResponse& response, const platform::Uuid& orgId) override {
        check("applyFullSync");
        real.applyFullSync(response, orgId);
    }
    void applyChanges(const std::vector<ChangeLogEntry>& entries,
                      const std::vector<ContentItem>& items,
                      const std::optional<platform::Uuid>& orgId) override {
        check("applyChanges");
        real.applyChanges(entries, items, orgId);
    }
    void replaceSpaces(const std::vector<Space>& spaces, const platform::Uuid& orgId) override {
        check("replaceSpaces");
        real.replaceSpaces(spaces, orgId);
    }
    std::vector<Space> fetchSpaces(const platform::Uuid& orgId) override {
        check("fetchSpaces");
        return real.fetchSpaces(orgId);
    }
    std::vector<Space> fetchAllSpaces() override { return real.fetchAllSpaces(); }
    void saveMembers(const std::vector<OrgMember>& members) override { real.saveMembers(members); }
    void replaceContentTypes(const std::vector<ContentTypeDefinition>& definitions) override {
        real.replaceContentTypes(definitions);
    }
    std::optional<OrgMember> fetchCurrentMember(const platform::Uuid& orgId) override {
        return real.fetchCurrentMember(orgId);
    }
    std::vector<ContentTypeDefinition> fetchContentTypes() override {
        return real.fetchContentTypes();
    }
    std::vector<CapabilityDefinition> fetchCapabilities() override {
        return real.fetchCapabilities();
    }
    void markDirty(const std::string& path, const std::string& changeType) override {
        check("markDirty");
        real.markDirty(path, changeType);
    }
    std::vector<DirtyFile> fetchDirtyFiles() override {
        check("fetchDirtyFiles");
        return real.fetchDirtyFiles();
    }
    void clearDirtyFiles(const std::vector<std::string>& paths) override {
        check("clearDirtyFiles");
        real.clearDirtyFiles(paths);
    }
    void clearDirtyFiles(const std::vector<DirtyFile>& entries) override {
        check("clearDirtyFiles");
        real.clearDirtyFiles(entries);
    }
    void recordDeletedContent(const std::string& path, const platform::Uuid& contentId,
                              std::int64_t version) override {
        check("recordDeletedContent");
        real.recordDeletedContent(path, contentId, version);
    }
    std::optional<DeletedContent> deletedContent(const std::string& path) override {
        check("deletedContent");
        return real.deletedContent(path);
    }
    void clearDeletedContent(const std::vector<std::string>& paths) override {
        check("clearDeletedContent");
        real.clearDeletedContent(paths);
    }
    void recordOwnVersions(const std::vector<OwnVersions>& uploads) override {
        check("recordOwnVersions");
        real.recordOwnVersions(uploads);
    }
    std::vector<OwnVersions> fetchOwnVersions(const platform::Uuid& orgId) override {
        check("fetchOwnVersions");
        return real.fetchOwnVersions(orgId);
    }
    void recordFileBases(const std::vector<FileBase>& bases) override {
        check("recordFileBases");
        real.recordFileBases(bases);
    }
    std::vector<FileBase> fetchFileBases(const platform::Uuid& orgId) override {
        check("fetchFileBases");
        return real.fetchFileBases(orgId);
    }
    void saveAttachments(const std::vector<LocalAttachment>& attachments) override {
        check("saveAttachments");
        real.saveAttachments(attachments);
    }
    std::vector<LocalAttachment> fetchAttachments(const platform::Uuid& itemId) override {
        return real.fetchAttachments(itemId);
    }
    void updateDownloadStatus(const platform::Uuid& id, AttachmentDownloadStatus status) override {
        real.updateDownloadStatus(id, status);
    }
    std::vector<LocalAttachment> fetchPendingDownloads(std::int64_t limit) override {
        return real.fetchPendingDownloads(limit);
    }
    std::int64_t totalDownloadedBytes() override { return real.totalDownloadedBytes(); }
    std::vector<LocalAttachment> fetchDownloadedByLastAccess() override {
        return real.fetchDownloadedByLastAccess();
    }
    void touchAttachment(const platform::Uuid& id) override { real.touchAttachment(id); }
    void deleteAttachments(const std::vector<platform::Uuid>& ids) override {
        check("deleteAttachments");
        real.deleteAttachments(ids);
    }
    std::vector<LocalAttachment> fetchAllAttachments() override {
        check("fetchAllAttachments");
        return real.fetchAllAttachments();
    }
    std::optional<OnboardingInfo> fetchOnboardingState(const platform::Uuid& memberId) override {
        return real.fetchOnboardingState(memberId);
    }
    void saveOnboardingState(const platform::Uuid& memberId,
                             const OnboardingInfo& onboarding) override {
        real.saveOnboardingState(memberId, onboarding);
    }

    SQLiteLocalStore real;

  private:
    void check(const std::string& operation) const {
        if (failing.contains(operation))
            throw std::runtime_error(operation + " failed");
    }
};

// Delayed work runs when the test advances the clock; sleepers wake when the
// test wakes them or they are stopped.
class TestScheduler final : public platform::Scheduler {
  public:
    explicit TestScheduler(std::shared_ptr<platform::ManualClock> clock)
        : clock_(std::move(clock)) {}

    void schedule(const std::string& key, platform::Duration delay, Work work) override {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            work();
            return;
        }
        pending_.insert_or_assign(key, Pending{clock_->now() + delay, ++order_, std::move(work)});
    }
    bool cancel(const std::string& key) override {
        std::lock_guard lock(mutex_);
        return pending_.erase(key) > 0;
    }
    bool sleepFor(platform::Duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = wakes_;
        ++sleepers_;
        ++sleeps_;
        changed_.notify_all();
        const bool woken = changed_.wait(lock, stop, [&] { return wakes_ != ticket || stopped_; });
        --sleepers_;
        return woken && !stopped_;
    }
    void stop() override {
        std::map<std::string, Pending> due;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            due.swap(pending_);
        }
        changed_.notify_all();
        for (auto& [key, pending] : due)
            pending.work();
    }

    // Moves the clock and runs the work that became due, in due order.
    void advance(platform::Duration by) {
        clock_->advance(by);
        std::vector<Pending> due;
        {
            std::lock_guard lock(mutex_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.due <= clock_->now()) {
                    due.push_back(std::move(it->second));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        for (Pending& pending : due)
            pending.work();
    }
    std::size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // Blocks until sleepFor has been entered `count` times in all.
    void waitForSleeps(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return sleeps_ >= count; });
    }
    void wakeSleepers() {
        {
            std::lock_guard lock(mutex_);
            ++wakes_;
        }
        changed_.notify_all();
    }

  private:
    struct Pending {
        platform::Instant due;
        std::uint64_t order;
        Work work;
    };
    std::shared_ptr<platform::ManualClock> clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, Pending> pending_;
    std::uint64_t order_ = 0;
    std::uint64_t wakes_ = 0;
    int sleepers_ = 0;
    int sleeps_ = 0;
    bool stopped_ = false;
};

// One organisation's workspace under a fresh folder, an engine over it, and
// recorders for what the engine tells the watcher, the log and the bus.
class SyncFixture {
  public:
    SyncFixture()
        : root(dir.path() / "Tessaline" / "acme"),
          store(std::make_shared<ScriptedStore>((dir.path() / "state.db").string())),
          workspace(std::make_shared<ConcreteWorkspaceManager>(root)),
          clock(std::make_shared<platform::ManualClock>(at("2025-03-01T10:30:00Z"))),
          scheduler(std::make_shared<TestScheduler>(clock)),
          logSink(std::make_shared<platform::CaptureLogSink>()) {}

    // A fresh engine over the fixture's parts; the cloud is `cloud`.
    std::unique_ptr<ConcreteSyncEngine> engine() {
        SyncEngineDependencies deps{
            .localStore = store,
            .workspaceManager = workspace,
            .fetchSyncState =
                [this](const platform::Uuid&, std::optional<std::int64_t> since) {
                    fetches.push_back(since);
                    if (replies.empty())
                        throw std::runtime_error("no scripted reply");
                    std::function<SyncStateResponse()> next = std::move(replies.front());
                    replies.pop_front();
                    return next();
                },
            .uploadContent =
                [](const platform::Uuid&, const std::vector<ContentItem>&) {
                    return std::vector<ContentUpdateResult>{};
                },
            .suppressPath =
                [this](const std::string& path) {
                    std::lock_guard lock(watcherMutex);
                    watcher.push_back("+" + path);
                },
            .unsuppressPath =
                [this](const std::string& path) {
                    std::lock_guard lock(watcherMutex);
                    watcher.push_back("-" + path);
                },
        };
        if (withAttachments) {
            deps.attachmentSyncEngine = std::make_shared<AttachmentSyncEngine>(clock);
            deps.attachmentManager = std::make_shared<AttachmentManager>(root);
        }
        SyncEngineEnvironment environment{
            .log = platform::Logger(clock).to(logSink),
            .clock = clock,
            .scheduler = scheduler,
            .announceConflicts = [this](std::int64_t count) { announced.push_back(count); },
            .beforeFileChange =
                [this](const fs::path& file) {
                    if (beforeFileChange)
                        beforeFileChange(file);
                },
        };
        return std::make_unique<ConcreteSyncEngine>(std::move(deps), std::move(environment));
    }

    void reply(SyncStateResponse response) {
        replies.push_back([response] { return response; });
    }
    void replyFailure(std::string message) {
        replies.push_back([message]() -> SyncStateResponse { throw std::runtime_error(message); });
    }

    fs::path fileOf(const ContentItem& item, const Space& space) const {
        return workspace->fileURL(item, space);
    }
    std::vector<std::string> lines() const { return logSink->lines(); }
    std::vector<fs::path> quarantined() const {
        std::vector<fs::path> files;
        if (!fs::exists(root / ".quarantine"))
            return files;
        for (const auto& entry : fs::directory_iterator(root / ".quarantine")) {
            files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
    // Every regular file below the root, relative, outside hidden folders.
    std::set<std::string> itemFiles() const {
        std::set<std::string> files;
        if (!fs::exists(root))
            return files;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().starts_with(".")) {
                if (it->is_directory())
                    it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                files.insert(fs::relative(it->path(), root).string());
        }
        return files;
    }

    ::tessaline::testsupport::TempDir dir;
    fs::path root;
    std::shared_ptr<ScriptedStore> store;
    std::shared_ptr<ConcreteWorkspaceManager> workspace;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<TestScheduler> scheduler;
    std::shared_ptr<platform::CaptureLogSink> logSink;
    bool withAttachments = true;

    std::deque<std::function<SyncStateResponse()>> replies;
    std::vector<std::optional<std::int64_t>> fetches;
    std::mutex watcherMutex;
    std::vector<std::string> watcher;
    std::vector<std::int64_t> announced;
    std::function<void(const fs::path&)> beforeFileChange;
};

}  // namespace tessaline::core::synctest
