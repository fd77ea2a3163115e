// Creation of new items: new files go to the cloud in batches of 10; a batch
// the cloud refuses is retried item by item with the same keys, and each file
// refused on its own is marked. A file is removed only once its item exists.

#include <algorithm>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SyncErrors.h"
#include "core/sync/UploadRun.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCreateBatchSize = 10;

}  // namespace

void ConcreteSyncEngine::createNewItems(UploadRun& run) {
    const std::size_t n = run.newFiles.size();
    std::int64_t created = 0;
    std::int64_t keptAside = 0;
    syncLog("uploadChanges: creating " + std::to_string(n) + " new items on server in batches of " +
            std::to_string(kCreateBatchSize));

    auto logCreated = [&](const std::vector<ContentCreateResult>& results) {
        for (const ContentCreateResult& result : results) {
            syncLog("uploadChanges: created " + result.contentId + " (id=" + result.id.upper() +
                    ", v" + std::to_string(result.version) + ")");
        }
        created += static_cast<std::int64_t>(results.size());
    };
    // The created item comes back with the next download, under the cloud's
    // name. A file edited since it was read is kept aside instead: removing
    // it would lose that edit.
    auto removeFile = [&](const UploadRun::NewFile& file, const ContentCreateResult& result) {
        const std::string& path = file.item.localPath;
        fs::path local;
        try {
            local = platform::safeJoinRelative(run.root,
                                               platform::relativeBelow(run.root, path).value());
        } catch (const std::exception&) {
            return;
        }
        if (!platform::existsNoFollow(local))
            return;
        std::string hash;
        try {
            hash = deps_.workspaceManager->fileHash(local);
        } catch (const std::exception&) {
        }
        suppress(path);
        if (hash == file.contentHash) {
            std::error_code ignored;
            fs::remove(local, ignored);
            releaseLater(path);
            return;
        }
        try {
            std::string name;
            try {
                name = moveToQuarantine(local, result.contentId);
            } catch (const platform::UnsafePathError&) {
                // A content id that is no file name: the file's own name is one.
                name = moveToQuarantine(local, local.stem().string());
            }
            releaseLater(path);
            syncLog("uploadChanges: " + path + " changed while it was created as " +
                    result.contentId + " — kept as .quarantine/" + name);
            ++keptAside;
        } catch (const std::exception& error) {
            releaseNow(path);
            syncLog("uploadChanges: " + path + " changed while it was created as " +
                    result.contentId + " and cannot be kept aside: " + error.what() +
                    " — left in place");
        }
    };
    auto refuse = [&](const NewContentCreateItem& item, const std::string& reason) {
        syncLog("uploadChanges: REJECTED " + item.title + " (" + item.typeKey + ") — " + reason);
        if (platform::existsNoFollow(item.localPath))
            injectSyncError(item.localPath, reason);
    };
    // The cloud could not be reached or did not answer: this file and every
    // later one stay as they are and dirty; the next cycle sends them again
    // with the same keys.
    auto keepFrom = [&](std::size_t first, const std::string& what,
                        const std::exception_ptr& error) {
        for (std::size_t i = first; i < n; ++i)
            run.kept.insert(run.newFiles[i].item.localPath);
        syncLog("uploadChanges: " + what + " failed — " + describeError(error) + " — keeping " +
                std::to_string(n - first) + " new files dirty for the next cycle");
    };

    bool stopped = false;
    for (std::size_t start = 0, k = 1; start < n && !stopped; start += kCreateBatchSize, ++k) {
        const std::size_t end = std::min(n, start + kCreateBatchSize);
        std::vector<NewContentCreateItem> batch;
        for (std::size_t i = start; i < end; ++i)
            batch.push_back(run.newFiles[i].item);

        std::vector<ContentCreateResult> results;
        std::exception_ptr failure;
        try {
            results = deps_.createContent(run.orgId, batch);
        } catch (...) {
            failure = std::current_exception();
        }
        // Results are matched to items by position; a reply naming fewer
        // items than were sent cannot say which files are safe to remove.
        if (!failure && results.size() >= batch.size()) {
            for (std::size_t i = start; i < end; ++i)
                removeFile(run.newFiles[i], results[i - start]);
            logCreated(results);
            syncLog("uploadChanges: batch " + std::to_string(k) + " done — " +
                    std::to_string(results.size()) + " items created");
            continue;
        }
        if (failure && classifyFailure(failure) == FailureKind::transient) {
            keepFrom(start, "batch " + std::to_string(k), failure);
            break;
        }
        syncLog("uploadChanges: batch " + std::to_string(k) + " failed, retrying " +
                std::to_string(batch.size()) + " items individually");
        for (std::size_t i = start; i < end; ++i) {
            const UploadRun::NewFile& file = run.newFiles[i];
            std::vector<ContentCreateResult> single;
            try {
                single = deps_.createContent(run.orgId, {file.item});
            } catch (...) {
                std::exception_ptr error = std::current_exception();
                if (classifyFailure(error) == FailureKind::transient) {
                    keepFrom(i, "creating " + file.item.title, error);
                    stopped = true;
                    break;
                }
                refuse(file.item, describeError(error));
                continue;
            }
            if (single.empty()) {
                refuse(file.item, "the server created no item");
                continue;
            }
            removeFile(file, single.front());
            logCreated(single);
        }
    }

    run.createdCount = created;
    if (keptAside > 0 && env_.announceConflicts)
        env_.announceConflicts(keptAside);
    if (created > 0) {
        try {
            performIncrementalSync(run.orgId);
        } catch (...) {
        }
        syncLog("uploadChanges: total created: " + std::to_string(created) + " of " +
                std::to_string(n));
    }
}

}  // namespace tessaline::core
