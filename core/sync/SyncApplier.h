#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/DownloadPlanner.h"

namespace tessaline::core {

class ConcreteSyncEngine;

// Carries out planned steps on the workspace. Every path is hidden from the
// watcher while it changes and released two seconds later. Just before it
// replaces, moves or removes a file, the applier looks at it again: what a
// save put there since the plan looked is kept, in the file and marked for
// upload where the cloud did not change the item, as a conflict copy where
// both sides did; the replace itself hands back the bytes it replaced, so a
// save landing in the last instant is kept too.
class SyncApplier {
  public:
    SyncApplier(const ConcreteSyncEngine& engine, std::string operation);

    // Applies the step's actions in order. A file error ends the step; it is
    // logged and false returned when the step has a failure prefix, thrown
    // otherwise. False too, and logged, when a write left the cloud's
    // version unwritten: it would hold more than an item file may, or a file
    // too large to read that is the member's holds its place.
    bool apply(const DownloadStep& step);

    // Records what was written as the files' bases, removes the conflict
    // copies the written versions show to be none, and announces the unsent
    // edits kept aside. Called once, also after a failure.
    void finish();

    std::int64_t keptAside() const { return keptAside_; }

  private:
    // False when the cloud's version is not written.
    bool write(const DownloadAction& action);
    // Clears the place of a file too large to read for the cloud's version;
    // false when the file stays there.
    bool clearTooLarge(const DownloadAction& action);
    void remove(const DownloadAction& action);
    void relocate(const DownloadAction& action);
    void setAside(const DownloadAction& action);
    void beforeChange(const std::filesystem::path& file) const;
    void checkPlace(const std::filesystem::path& file) const;
    // Leaves a save found at a write in its file, marked for upload.
    void leaveForUpload(const DownloadAction& action);
    void putBackForUpload(const DownloadAction& action, const std::string& saved);
    // Keeps bytes as a conflict copy of the item and logs it.
    void keepCopy(std::string_view bytes, const std::string& contentId);
    void keepFile(const std::filesystem::path& file, const std::string& contentId);
    void noteKept(const std::string& contentId, const std::string& name);
    // Moves the regular file at `file` into the quarantine under the item's
    // conflict name, where its bytes are judged alone; nothing when no
    // regular file is there. Throws when it cannot: the file is then at its
    // place.
    std::optional<std::filesystem::path> takeIntoQuarantine(const std::filesystem::path& file,
                                                            const std::string& contentId) const;
    void dropCopiesTheCloudHolds();

    const ConcreteSyncEngine& engine_;
    std::string operation_;
    std::int64_t keptAside_ = 0;
    std::vector<FileBase> bases_;
    // The items whose cloud version this download wrote into their files.
    std::vector<ContentItem> written_;
    // Per path, the bytes (by hash) a relocation kept as a copy on their way
    // there: the write that follows does not keep them again.
    std::unordered_map<std::string, std::string> keptAt_;
};

}  // namespace tessaline::core
