#pragma once

// The sync engine and orchestrator over a real store file and a real
// workspace folder, with a manual clock and scheduler, the log captured and
// what the engine tells the watcher recorded. The engine's cloud is either
// replies the test scripts (the default) or, with overFakeCloud(), FakeCloud
// over loopback through a real API client and the shell's cloud operations;
// then whole cycles run as the shell runs them, and an inotify recorder checks
// every write, move and removal of an item file against the paths the engine
// asked the watcher to ignore.
//
// The FakeCloud side is built only by overFakeCloud(), so tests that script
// their replies link neither the API client nor the shell.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/APIClient.h"
#include "app/CloudSyncOperations.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/sync/AttachmentSyncEngine.h"
#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncOrchestrator.h"
#include "core/sync/SyncSupport.h"
#include "core/workspace/AttachmentManager.h"
#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/Scheduler.h"
#include "testing/FakeCloud.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::testsupport {

namespace fs = std::filesystem;

// ---- scripted replies ----

inline core::Space makeSpace(int id, std::string type, std::string name) {
    return core::Space{.spaceType = std::move(type),
                       .spaceId = uuid(id),
                       .spaceName = std::move(name),
                       .permission = "write"};
}

inline core::ContentItem makeItem(int id, std::string contentId, const core::Space& space,
                                  std::optional<std::string> status = "todo",
                                  std::optional<std::string> slug = std::nullopt) {
    core::ContentItem item{.id = uuid(id),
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

inline core::ChangeLogEntry change(std::int64_t seq, std::string operation,
                                   const core::ContentItem& item,
                                   std::optional<platform::Uuid> oldSpaceId = std::nullopt) {
    return core::ChangeLogEntry{.seq = seq,
                                .operation = std::move(operation),
                                .itemId = item.id,
                                .spaceType = item.spaceType,
                                .spaceId = item.spaceId,
                                .oldSpaceId = oldSpaceId};
}

inline core::SyncStateResponse snapshot(std::int64_t latestSeq, std::vector<core::Space> spaces,
                                        std::vector<core::ContentItem> content) {
    core::SyncStateResponse reply{.mode = "full", .latestSeq = latestSeq};
    reply.spaces = std::move(spaces);
    reply.content = std::move(content);
    reply.attachments = std::vector<core::ContentAttachment>{};
    return reply;
}

inline core::SyncStateResponse changes(std::int64_t latestSeq,
                                       std::optional<std::vector<core::Space>> spaces,
                                       std::vector<core::ChangeLogEntry> entries,
                                       std::vector<core::ContentItem> content) {
    core::SyncStateResponse reply{.mode = "incremental", .latestSeq = latestSeq};
    reply.spaces = std::move(spaces);
    reply.changes = std::move(entries);
    reply.content = std::move(content);
    reply.attachments = std::vector<core::ContentAttachment>{};
    return reply;
}

// ---- the harness ----

// The store over a real file; an operation named in `failing` throws instead.
class ScriptedStore final : public core::LocalStoreProtocol {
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
    void upsertContentItems(const std::vector<core::ContentItem>& items) override {
        check("upsertContentItems");
        real.upsertContentItems(items);
    }
    std::vector<core::ContentItem> fetchContentItems(const platform::Uuid& orgId) override {
        check("fetchContentItems");
        return real.fetchContentItems(orgId);
    }
    void deleteContentItems(const std::vector<platform::Uuid>& ids) override {
        check("deleteContentItems");
        real.deleteContentItems(ids);
    }
    void applyFullSync(const core::SyncStateResponse& response,
                       const platform::Uuid& orgId) override {
        check("applyFullSync");
        real.applyFullSync(response, orgId);
    }
    void applyChanges(const std::vector<core::ChangeLogEntry>& entries,
                      const std::vector<core::ContentItem>& items,
                      const std::optional<platform::Uuid>& orgId) override {
        check("applyChanges");
        real.applyChanges(entries, items, orgId);
    }
    void replaceSpaces(const std::vector<core::Space>& spaces,
                       const platform::Uuid& orgId) override {
        check("replaceSpaces");
        real.replaceSpaces(spaces, orgId);
    }
    std::vector<core::Space> fetchSpaces(const platform::Uuid& orgId) override {
        check("fetchSpaces");
        return real.fetchSpaces(orgId);
    }
    std::vector<core::OrganizationSpaces> fetchAllSpaces() override {
        return real.fetchAllSpaces();
    }
    std::vector<core::SpaceFolderRecord> fetchSpaceFolders(const platform::Uuid& orgId) override {
        check("fetchSpaceFolders");
        return real.fetchSpaceFolders(orgId);
    }
    void recordSpaceFolders(const std::vector<core::SpaceFolderRecord>& records,
                            const platform::Uuid& orgId) override {
        check("recordSpaceFolders");
        real.recordSpaceFolders(records, orgId);
    }
    std::vector<core::OrganizationFolderRecord> fetchOrganizationFolders() override {
        check("fetchOrganizationFolders");
        return real.fetchOrganizationFolders();
    }
    void recordOrganizationFolder(const core::OrganizationFolderRecord& record) override {
        check("recordOrganizationFolder");
        real.recordOrganizationFolder(record);
    }
    void finishOrganizationFolderMove(const platform::Uuid& orgId,
                                      const std::filesystem::path& from,
                                      const std::filesystem::path& to) override {
        check("finishOrganizationFolderMove");
        real.finishOrganizationFolderMove(orgId, from, to);
    }
    void saveMembers(const std::vector<core::OrgMember>& members) override {
        real.saveMembers(members);
    }
    void replaceContentTypes(const std::vector<core::ContentTypeDefinition>& definitions) override {
        real.replaceContentTypes(definitions);
    }
    std::optional<core::OrgMember> fetchCurrentMember(
        const platform::Uuid& orgId, const std::optional<platform::Uuid>& userId) override {
        return real.fetchCurrentMember(orgId, userId);
    }
    std::vector<core::ContentTypeDefinition> fetchContentTypes() override {
        return real.fetchContentTypes();
    }
    std::vector<core::CapabilityDefinition> fetchCapabilities() override {
        return real.fetchCapabilities();
    }
    void markDirty(const std::string& path, const std::string& changeType) override {
        check("markDirty");
        real.markDirty(path, changeType);
    }
    std::vector<core::DirtyFile> fetchDirtyFiles() override {
        check("fetchDirtyFiles");
        return real.fetchDirtyFiles();
    }
    void clearDirtyFiles(const std::vector<std::string>& paths) override {
        check("clearDirtyFiles");
        real.clearDirtyFiles(paths);
    }
    void clearDirtyFiles(const std::vector<core::DirtyFile>& entries) override {
        check("clearDirtyFiles");
        real.clearDirtyFiles(entries);
    }
    void recordDeletedContent(const std::string& path, const platform::Uuid& contentId,
                              std::int64_t version) override {
        check("recordDeletedContent");
        real.recordDeletedContent(path, contentId, version);
    }
    std::optional<core::DeletedContent> deletedContent(const std::string& path) override {
        check("deletedContent");
        return real.deletedContent(path);
    }
    void clearDeletedContent(const std::vector<std::string>& paths) override {
        check("clearDeletedContent");
        real.clearDeletedContent(paths);
    }
    void moveFilePaths(const std::string& from, const std::string& to) override {
        check("moveFilePaths");
        real.moveFilePaths(from, to);
    }
    void recordFileBases(const std::vector<core::FileBase>& bases) override {
        check("recordFileBases");
        real.recordFileBases(bases);
    }
    std::vector<core::FileBase> fetchFileBases(const platform::Uuid& orgId) override {
        check("fetchFileBases");
        return real.fetchFileBases(orgId);
    }
    void recordSentUploads(const std::vector<core::SentUpload>& uploads) override {
        check("recordSentUploads");
        real.recordSentUploads(uploads);
    }
    std::vector<core::SentUpload> fetchSentUploads(const platform::Uuid& orgId) override {
        check("fetchSentUploads");
        return real.fetchSentUploads(orgId);
    }
    void recordCreations(const std::vector<core::CreationRecord>& records) override {
        check("recordCreations");
        real.recordCreations(records);
    }
    std::vector<core::CreationRecord> fetchCreations(const platform::Uuid& orgId) override {
        check("fetchCreations");
        return real.fetchCreations(orgId);
    }
    void forgetCreations(const std::vector<platform::Uuid>& keys) override {
        check("forgetCreations");
        real.forgetCreations(keys);
    }
    void saveAttachments(const std::vector<core::LocalAttachment>& attachments) override {
        check("saveAttachments");
        real.saveAttachments(attachments);
    }
    std::vector<core::LocalAttachment> fetchAttachments(const platform::Uuid& itemId) override {
        return real.fetchAttachments(itemId);
    }
    void updateDownloadStatus(const platform::Uuid& id,
                              core::AttachmentDownloadStatus status) override {
        real.updateDownloadStatus(id, status);
    }
    std::vector<core::LocalAttachment> fetchPendingDownloads(std::int64_t limit) override {
        return real.fetchPendingDownloads(limit);
    }
    std::int64_t totalDownloadedBytes() override { return real.totalDownloadedBytes(); }
    std::vector<core::LocalAttachment> fetchDownloadedByLastAccess() override {
        return real.fetchDownloadedByLastAccess();
    }
    void touchAttachment(const platform::Uuid& id) override { real.touchAttachment(id); }
    void deleteAttachments(const std::vector<platform::Uuid>& ids) override {
        check("deleteAttachments");
        real.deleteAttachments(ids);
    }
    std::vector<core::LocalAttachment> fetchAllAttachments() override {
        check("fetchAllAttachments");
        return real.fetchAllAttachments();
    }
    std::optional<core::OnboardingInfo> fetchOnboardingState(
        const platform::Uuid& memberId) override {
        return real.fetchOnboardingState(memberId);
    }
    void saveOnboardingState(const platform::Uuid& memberId,
                             const core::OnboardingInfo& onboarding) override {
        real.saveOnboardingState(memberId, onboarding);
    }

    core::SQLiteLocalStore real;

  private:
    void check(const std::string& operation) const {
        if (failing.contains(operation))
            throw std::runtime_error(operation + " failed");
    }
};

// What the watcher would be told: the calls in order ("+path" to ignore a
// path, "-path" to watch it again), the set of ignored paths, and every path
// that was in it at some time since the last resetSeen().
class SuppressionRecord {
  public:
    void suppress(const std::string& path) {
        std::lock_guard lock(mutex_);
        calls_.push_back("+" + path);
        current_.insert(path);
        seen_.insert(path);
    }
    void unsuppress(const std::string& path) {
        std::lock_guard lock(mutex_);
        calls_.push_back("-" + path);
        current_.erase(path);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    std::set<std::string> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    std::set<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void resetSeen() {
        std::lock_guard lock(mutex_);
        seen_ = current_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<std::string> current_;
    std::set<std::string> seen_;
};

// Every change below a folder, recursively, as inotify reports it. Folders
// that appear are watched at once and what they already hold is reported as
// created, so nothing written into a fresh folder goes unseen.
class FileEventRecorder {
  public:
    struct Event {
        std::uint32_t mask = 0;
        fs::path path;
        std::uint32_t cookie = 0;
        // Found in a folder that appeared before its watch was in place: the
        // file was created or moved in, and which of them is unknown.
        bool scanned = false;
    };

    explicit FileEventRecorder(fs::path top) : top_(std::move(top)) {
        fs::create_directories(top_);
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stopFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd_ < 0 || stopFd_ < 0)
            throw std::runtime_error("inotify unavailable");
        watchTree(top_, false);
        thread_ = std::thread([this] { run(); });
    }
    ~FileEventRecorder() {
        const std::uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
        ::close(stopFd_);
    }
    FileEventRecorder(const FileEventRecorder&) = delete;
    FileEventRecorder& operator=(const FileEventRecorder&) = delete;

    // Returns once every event of changes made before the call has been read:
    // inotify keeps one instance's events in order, so a marker file's
    // creation arrives after them.
    void settle() {
        int serial = 0;
        {
            std::lock_guard lock(mutex_);
            serial = ++markerSerial_;
        }
        const fs::path marker = top_ / (".settle-" + std::to_string(serial));
        writeFile(marker, "");
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return markerSeen_ >= serial; });
        lock.unlock();
        fs::remove(marker);
    }

    // Everything recorded so far (after settle), and forgets it.
    std::vector<Event> take() {
        settle();
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    bool overflowed() const {
        std::lock_guard lock(mutex_);
        return overflowed_;
    }

  private:
    static constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW;

    // Called from the constructor and the reader thread only.
    void watchTree(const fs::path& folder, bool reportContents) {
        addWatch(folder);
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(folder, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_directory(error)) {
                addWatch(it->path());
            } else if (reportContents) {
                std::lock_guard lock(mutex_);
                events_.push_back(Event{IN_CREATE, it->path(), 0, true});
            }
        }
    }
    void addWatch(const fs::path& folder) {
        const int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
        if (wd >= 0)
            folders_[wd] = folder;
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents & POLLIN)
                return;
            for (;;) {
                const ssize_t length = ::read(fd_, buffer, sizeof buffer);
                if (length <= 0)
                    break;
                for (char* at = buffer; at < buffer + length;) {
                    auto* event = reinterpret_cast<inotify_event*>(at);
                    at += sizeof(inotify_event) + event->len;
                    handle(*event);
                }
            }
        }
    }
    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            std::lock_guard lock(mutex_);
            overflowed_ = true;
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders_.erase(event.wd);
            return;
        }
        auto folder = folders_.find(event.wd);
        if (folder == folders_.end() || event.len == 0)
            return;
        const std::string name = event.name;
        const fs::path path = folder->second / name;
        if (event.mask & IN_ISDIR) {
            if (event.mask & (IN_CREATE | IN_MOVED_TO))
                watchTree(path, true);
            return;
        }
        std::lock_guard lock(mutex_);
        if (name.starts_with(".settle-") && (event.mask & IN_CREATE)) {
            markerSeen_ = std::max(markerSeen_, std::atoi(name.c_str() + 8));
            arrived_.notify_all();
            return;
        }
        events_.push_back(Event{event.mask, path, event.cookie, false});
    }

    fs::path top_;
    int fd_ = -1;
    int stopFd_ = -1;
    std::map<int, fs::path> folders_;  // reader thread only (and the constructor before it)
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Event> events_;
    int markerSerial_ = 0;
    int markerSeen_ = 0;
    bool overflowed_ = false;
    std::thread thread_;
};

inline bool isItemFile(const fs::path& path, const fs::path& root) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return false;
    if (path.extension() != ".md")
        return false;
    for (const auto& part : relative) {
        const std::string text = part.string();
        if (text.starts_with(".") || text == "attachments")
            return false;
    }
    return true;
}

// Changes of item files that fell on no suppressed path (nor below a
// suppressed folder): "<kind> <path>".
// Two moves are left unsuppressed on purpose and passed over: into
// ".quarantine", and a relocation (the same file name from one container
// folder into a sibling one). So are the paths in `allowed`.
inline std::vector<std::string> unsuppressedChanges(
    const std::vector<FileEventRecorder::Event>& events, const std::set<std::string>& suppressed,
    const fs::path& root, const std::set<std::string>& allowed = {}) {
    auto relocation = [](const fs::path& from, const fs::path& to) {
        return from.filename() == to.filename() && from.parent_path() != to.parent_path() &&
               from.parent_path().parent_path() == to.parent_path().parent_path();
    };
    std::map<std::uint32_t, fs::path> movedTo;
    std::vector<fs::path> scanned;
    for (const auto& event : events) {
        if (event.mask & IN_MOVED_TO)
            movedTo[event.cookie] = event.path;
        if (event.scanned)
            scanned.push_back(event.path);
    }
    // A move is exempt by where it went; a move into a folder that appeared
    // just before shows its arrival only as a scanned file.
    auto exemptMove = [&](const fs::path& from, const fs::path& to) {
        return to.parent_path() == root / ".quarantine" || relocation(from, to);
    };
    std::set<std::uint32_t> exempt;
    for (const auto& event : events) {
        if (!(event.mask & IN_MOVED_FROM))
            continue;
        auto to = movedTo.find(event.cookie);
        bool pass = to != movedTo.end() && exemptMove(event.path, to->second);
        if (to == movedTo.end()) {
            for (const fs::path& arrived : scanned)
                pass = pass || exemptMove(event.path, arrived);
        }
        if (pass)
            exempt.insert(event.cookie);
    }
    std::vector<std::string> found;
    for (const auto& event : events) {
        if (!isItemFile(event.path, root))
            continue;
        if ((event.mask & (IN_MOVED_FROM | IN_MOVED_TO)) && exempt.contains(event.cookie))
            continue;
        const std::string path = event.path.string();
        if (allowed.contains(path))
            continue;
        // A suppressed folder covers everything below it, as the watcher
        // takes it.
        bool covered = false;
        for (fs::path at = event.path; !covered && at != at.parent_path(); at = at.parent_path())
            covered = suppressed.contains(at.string());
        if (covered)
            continue;
        const char* kind = (event.mask & IN_MOVED_FROM) ? "moved-from"
                           : (event.mask & IN_MOVED_TO) ? "moved-to"
                           : (event.mask & IN_DELETE)   ? "removed"
                           : (event.mask & IN_CREATE)   ? "created"
                                                        : "written";
        found.push_back(std::string(kind) + " " + path);
    }
    return found;
}

class SyncHarness;

struct SyncHarnessOptions {
    // Builds the cloud side; overFakeCloud() sets it. Without it the engine
    // fetches the replies scripted with reply() and uploads nothing.
    void (*connect)(SyncHarness&) = nullptr;
    // The API client's time-outs towards FakeCloud.
    platform::HttpTimeouts timeouts{std::chrono::seconds(20), std::chrono::seconds(20),
                                    std::chrono::seconds(60)};
    // Wraps the cloud operations, for edits made in the middle of a cycle.
    std::function<void(core::SyncEngineDependencies&)> wrap;
    // Conflicts are also announced on the session bus.
    bool sessionBus = false;
};

// One organisation's workspace under a fresh folder, its store and the sync
// engine over them, as the shell builds it, with the test playing the watcher
// (markDirty, tombstones) and advancing time.
class SyncHarness {
  public:
    using Options = SyncHarnessOptions;

    explicit SyncHarness(Options options = {})
        : home(dir.path()),
          top(home / "Tessaline"),
          root(top / "acme"),
          clock(std::make_shared<platform::ManualClock>(instant("2025-03-01T10:30:00Z"))),
          scheduler(std::make_shared<platform::ManualScheduler>(clock)),
          logSink(std::make_shared<platform::CaptureLogSink>()),
          store(std::make_shared<ScriptedStore>((home / "state.db").string())),
          workspace(std::make_shared<core::ConcreteWorkspaceManager>(root)),
          attachmentManager(std::make_shared<core::AttachmentManager>(root)),
          options_(std::move(options)) {
        fillCloud = [this](core::SyncEngineDependencies& deps) {
            deps.fetchSyncState = [this](const platform::Uuid&, std::optional<std::int64_t> since) {
                fetches.push_back(since);
                if (replies.empty())
                    throw std::runtime_error("no scripted reply");
                std::function<core::SyncStateResponse()> next = std::move(replies.front());
                replies.pop_front();
                return next();
            };
            deps.uploadContent = [](const platform::Uuid&, const std::vector<core::ContentItem>&) {
                return std::vector<core::ContentUpdateResult>{};
            };
        };
        if (options_.connect)
            options_.connect(*this);
        engine = makeEngine();
        orchestrator = std::make_shared<core::SyncOrchestrator>(engine, store, scheduler);
    }

    ~SyncHarness() {
        // Waiting releases run now, while the watcher record still exists.
        scheduler->stop();
    }
    SyncHarness(const SyncHarness&) = delete;
    SyncHarness& operator=(const SyncHarness&) = delete;

    // A fresh engine over the harness's parts, as a restarted program builds
    // it; `engine` is the one the orchestrator drives.
    std::unique_ptr<core::ConcreteSyncEngine> makeEngine() {
        core::SyncEngineDependencies deps{
            .localStore = store,
            .workspaceManager = workspace,
            .suppressPath = [this](const std::string& path) { watcher.suppress(path); },
            .unsuppressPath = [this](const std::string& path) { watcher.unsuppress(path); },
            .attachmentSyncEngine = std::make_shared<core::AttachmentSyncEngine>(clock),
            .attachmentManager = attachmentManager,
        };
        fillCloud(deps);
        if (options_.wrap)
            options_.wrap(deps);
        core::SyncEngineEnvironment environment{
            .log = platform::Logger(clock).to(logSink),
            .clock = clock,
            .scheduler = scheduler,
            .announceConflicts =
                [this](std::int64_t count) {
                    {
                        std::lock_guard lock(announcedMutex);
                        announced.push_back(count);
                    }
                    if (options_.sessionBus)
                        core::announceConflictsOnSessionBus(count);
                },
            .beforeFileChange =
                [this](const fs::path& file) {
                    if (beforeFileChange)
                        beforeFileChange(file);
                },
            .afterFileMovedAside =
                [this](const fs::path& movedTo) {
                    if (afterFileMovedAside)
                        afterFileMovedAside(movedTo);
                },
        };
        return std::make_unique<core::ConcreteSyncEngine>(std::move(deps), std::move(environment));
    }

    const Options& options() const { return options_; }

    // ---- the scripted cloud ----

    void reply(core::SyncStateResponse response) {
        replies.push_back([response] { return response; });
    }
    void replyFailure(std::string message) {
        replies.push_back(
            [message]() -> core::SyncStateResponse { throw std::runtime_error(message); });
    }

    // ---- whole cycles against FakeCloud ----

    // One cycle as the shell runs it, then the delayed releases. Every change
    // of an item file during it must have fallen on a suppressed path (or one
    // of `allowed`), and no path stays suppressed.
    core::SyncResult cycle(const std::set<std::string>& allowed = {}) {
        if (!recorder) {
            ADD_FAILURE() << "whole cycles need the FakeCloud side (overFakeCloud)";
            return orchestrator->performSyncCycle(orgId);
        }
        recorder->settle();
        (void)recorder->take();
        watcher.resetSeen();
        logSink->clear();
        core::SyncResult result = orchestrator->performSyncCycle(orgId);
        scheduler->advance(std::chrono::seconds(3));
        const auto events = recorder->take();
        EXPECT_FALSE(recorder->overflowed());
        const auto stray = unsuppressedChanges(events, watcher.seen(), root, allowed);
        EXPECT_TRUE(stray.empty()) << "changes of item files the watcher was not told about:\n"
                                   << join(stray);
        EXPECT_TRUE(watcher.current().empty()) << "still suppressed:\n" << join(watcher.current());
        return result;
    }

    // ---- the member's side, as the watcher reports it to the shell ----

    void userWrite(const fs::path& path, const std::string& text, const std::string& change) {
        writeFile(path, text);
        store->markDirty(path.string(), change);
    }
    // Replaces `from` with `to` in the item's file.
    void userEdit(const core::ContentItem& item, const std::string& from, const std::string& to) {
        const fs::path path = fileOf(item);
        std::string text = readFile(path);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in " << path;
        text.replace(at, from.size(), to);
        userWrite(path, text, "modified");
    }
    void userDelete(const core::ContentItem& row) {
        const fs::path path = fileOf(row);
        fs::remove(path);
        store->markDirty(path.string(), "deleted");
        store->recordDeletedContent(path.string(), row.id, row.version);
    }

    // ---- what the client holds ----

    std::optional<core::Space> storedSpace(const platform::Uuid& spaceId) {
        for (const auto& space : store->fetchSpaces(orgId))
            if (space.spaceId == spaceId)
                return space;
        return std::nullopt;
    }
    std::optional<core::ContentItem> row(const platform::Uuid& id) {
        for (const auto& item : store->fetchContentItems(orgId))
            if (item.id == id)
                return item;
        return std::nullopt;
    }
    fs::path fileOf(const core::ContentItem& item, const core::Space& space) const {
        return workspace->fileURL(item, space);
    }
    // The item's path in its cloud space.
    fs::path fileOf(const core::ContentItem& item) {
        if (cloud) {
            for (const auto& space : cloud->spaces())
                if (space.spaceId == item.spaceId)
                    return fileOf(item, space);
        }
        ADD_FAILURE() << "no cloud space for " << item.contentId;
        return {};
    }
    std::set<std::string> dirtyPaths() {
        std::set<std::string> paths;
        for (const auto& entry : store->fetchDirtyFiles())
            paths.insert(entry.path);
        return paths;
    }
    // Every regular file below the root, relative to it, outside hidden
    // folders.
    std::set<std::string> files() const {
        std::set<std::string> found;
        for (const fs::path& file : visibleFiles())
            found.insert(fs::relative(file, root).string());
        return found;
    }
    // Item files below the root, outside hidden folders and attachments.
    std::set<std::string> itemFiles() const {
        std::set<std::string> found;
        for (const fs::path& file : visibleFiles())
            if (isItemFile(file, root))
                found.insert(file.string());
        return found;
    }
    std::vector<fs::path> quarantined() const {
        std::vector<fs::path> found;
        if (!fs::exists(root / ".quarantine"))
            return found;
        for (const auto& entry : fs::directory_iterator(root / ".quarantine"))
            found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    std::vector<std::string> lines() const { return logSink->lines(); }
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<std::int64_t> announcedCounts() {
        std::lock_guard lock(announcedMutex);
        return announced;
    }

    // Each live cloud item has one file, at its path, rendered from a row
    // equal to the cloud's item; no other item file exists; rows and cursor
    // are the cloud's. Returns what differs, empty when nothing does.
    std::vector<std::string> differencesFromCloud() {
        if (!cloud) {
            ADD_FAILURE() << "the harness has no FakeCloud (overFakeCloud)";
            return {};
        }
        std::vector<std::string> found;
        std::map<platform::Uuid, core::ContentItem> rows;
        for (auto& item : store->fetchContentItems(orgId))
            rows.emplace(item.id, item);
        std::set<platform::Uuid> visibleSpaces;
        for (const auto& space : cloud->spaces())
            visibleSpaces.insert(space.spaceId);
        std::set<std::string> expectedFiles;
        std::size_t live = 0;
        for (const auto& item : cloud->items()) {
            if (item.archivedAt || !visibleSpaces.contains(item.spaceId)) {
                if (rows.contains(item.id) && !rows.at(item.id).archivedAt)
                    found.push_back("row kept for gone item " + item.contentId);
                continue;
            }
            ++live;
            auto stored = rows.find(item.id);
            if (stored == rows.end()) {
                found.push_back("no row for " + item.contentId);
                continue;
            }
            if (!sameFields(stored->second, item))
                found.push_back("row differs from the cloud for " + item.contentId);
            const fs::path path = fileOf(item);
            expectedFiles.insert(path.string());
            const std::string text = readFile(path);
            if (text != core::MarkdownSerializer::serialize(stored->second))
                found.push_back("file differs from its row: " + path.string());
        }
        for (const auto& file : itemFiles())
            if (!expectedFiles.contains(file))
                found.push_back("extra file " + file);
        std::size_t liveRows = 0;
        for (const auto& [id, item] : rows)
            if (!item.archivedAt)
                ++liveRows;
        if (liveRows != live)
            found.push_back("rows " + std::to_string(liveRows) + " for " + std::to_string(live) +
                            " live items");
        if (store->latestSeq(orgId) != cloud->latestSeq())
            found.push_back("cursor " + std::to_string(store->latestSeq(orgId).value_or(-1)) +
                            " for " + std::to_string(cloud->latestSeq()));
        return found;
    }

    static bool sameFields(const core::ContentItem& a, const core::ContentItem& b) {
        return a.id == b.id && a.contentId == b.contentId && a.slug == b.slug &&
               a.typeKey == b.typeKey && a.title == b.title && a.status == b.status &&
               a.priority == b.priority && a.body == b.body && a.metadata == b.metadata &&
               a.spaceType == b.spaceType && a.spaceId == b.spaceId && a.version == b.version &&
               a.archivedAt.has_value() == b.archivedAt.has_value();
    }

    static std::string join(const auto& texts) {
        std::string all;
        for (const auto& text : texts)
            all += "  " + std::string(text) + "\n";
        return all;
    }

    TempDir dir;
    fs::path home;  // the harness's own folder: the store file and top
    fs::path top;
    fs::path root;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::ManualScheduler> scheduler;
    std::shared_ptr<platform::CaptureLogSink> logSink;
    SuppressionRecord watcher;
    std::shared_ptr<ScriptedStore> store;
    std::shared_ptr<core::ConcreteWorkspaceManager> workspace;
    std::shared_ptr<core::AttachmentManager> attachmentManager;

    // The scripted cloud: replies in order, and the sequence each fetch asked
    // from.
    std::deque<std::function<core::SyncStateResponse()>> replies;
    std::vector<std::optional<std::int64_t>> fetches;

    // The FakeCloud side, when connected.
    std::shared_ptr<FakeCloud> cloud;
    std::shared_ptr<api::APIClient> client;
    std::shared_ptr<app::CloudSyncOperations> operations;
    std::unique_ptr<FileEventRecorder> recorder;
    platform::Uuid orgId;

    // Fills the cloud operations of every engine's dependency record.
    std::function<void(core::SyncEngineDependencies&)> fillCloud;
    // Runs just before the engine replaces, moves or removes an item file.
    std::function<void(const fs::path&)> beforeFileChange;
    // Runs once a file judged off its name has left its place, with where it went.
    std::function<void(const fs::path&)> afterFileMovedAside;
    std::mutex announcedMutex;
    std::vector<std::int64_t> announced;

    std::shared_ptr<core::ConcreteSyncEngine> engine;
    std::shared_ptr<core::SyncOrchestrator> orchestrator;

  private:
    std::vector<fs::path> visibleFiles() const {
        std::vector<fs::path> found;
        if (!fs::exists(root))
            return found;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().starts_with(".")) {
                if (it->is_directory())
                    it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                found.push_back(it->path());
        }
        return found;
    }

    Options options_;
};

// Connects the harness to a FakeCloud of its own: the shell's cloud
// operations on a real API client over loopback, and the recorder of item
// file changes under the harness's top folder.
inline void connectFakeCloud(SyncHarness& h) {
    h.cloud = std::make_shared<FakeCloud>();
    h.orgId = h.cloud->organization().id;
    h.recorder = std::make_unique<FileEventRecorder>(h.top);
    h.client = std::make_shared<api::APIClient>(
        h.cloud->functionsURL(),
        api::APIClient::Options{
            .timeouts = h.options().timeouts,
            .log = platform::Logger().to(h.logSink, {.prefix = "[APIClient] "})});
    h.client->setAccessToken("test-token");
    h.operations = std::make_shared<app::CloudSyncOperations>(h.client);
    h.fillCloud = [operations = h.operations](core::SyncEngineDependencies& deps) {
        operations->fill(deps);
    };
}

// Options of a harness whose engine talks to FakeCloud.
inline SyncHarnessOptions overFakeCloud(SyncHarnessOptions options = {}) {
    options.connect = connectFakeCloud;
    return options;
}

}  // namespace tessaline::testsupport
