#pragma once

// The decisions of a download, made without touching a file: from the rows
// stored before it, the files as they were seen, and the cloud's items, which
// files to write, move, remove or set aside. The applier carries them out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/AttachmentSyncEngine.h"
#include "core/sync/ItemFileSnapshot.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// One step on one workspace path.
struct DownloadAction {
    enum class Kind {
        // `item` rendered into `path`.
        write,
        // The file at `path`, of the item `item`, removed.
        remove,
        // The file at `source` moved to `path` (a file dragged to another
        // container folder goes where the item's fields place it).
        relocate,
        // Another item's file (or one nobody knows) in the way at `path`
        // moved into the quarantine folder under `copyName`'s conflict name.
        setAside,
        // An edit found at `path` that nobody reported, left for the upload:
        // marked as the watcher would have.
        markDirty,
    };

    Kind kind = Kind::write;
    ContentItem item;
    // Of a write: the item file's bytes and their hash.
    std::string bytes;
    std::string bytesHash;
    std::filesystem::path path;
    std::filesystem::path source;
    // The file the action replaces, removes or moves, as the plan saw it
    // (after the plan's earlier steps). Anything else found there when the
    // step comes is a save made meanwhile, and is kept.
    ItemFileSnapshot seen;
    // The seen bytes hold an edit not yet sent: a conflict copy keeps them.
    bool keepSeen = false;
    // Of a write or a relocation: the file is not based on the cloud's
    // version of the item (DownloadPlanner::fileBasedOnCloudsVersion). A save
    // found there then becomes a conflict copy; otherwise the save stays in
    // the file (or moves with it), marked for upload.
    bool cloudChanged = true;
    // Of a write: later conflict copies of the item are compared with it.
    bool comparedWithCopies = true;
    // The stored row and base the seen file was judged by; a save found at
    // the step is judged by them too.
    std::optional<ContentItem> stored;
    std::optional<std::string> base;
    const ContentItem* storedRow() const { return stored ? &*stored : nullptr; }
    // setAside: the content id naming the copy, and the one to fall back on
    // when that one cannot be a file name.
    std::string copyName;
    std::string fallbackCopyName;
    // Logged once the step succeeded.
    std::string line;
};

// The actions of one item, applied together: when `failurePrefix` is set, a
// file error ends the step with a line of that prefix and the download goes
// on; otherwise it ends the download.
struct DownloadStep {
    std::vector<DownloadAction> actions;
    std::string failurePrefix;
};

// What a download sees before it changes anything.
struct DownloadFacts {
    // "performFullSync" or "performIncrementalSync", the first word of its lines.
    std::string operation;
    std::filesystem::path root;
    // The rows as stored before this download, and the spaces their files lie in.
    std::unordered_map<platform::Uuid, ContentItem> stored;
    SpacesById storedSpaces;
    std::unordered_map<platform::Uuid, std::string> bases;
    // Paths with an edit reported and not yet sent.
    std::unordered_set<std::string> dirty;
    // Every path the plan may look at; a path not listed is taken as empty
    // (the applier finds out otherwise and keeps what it finds).
    std::unordered_map<std::string, ItemFileSnapshot> files;
    // Per item, a file of its name found in another container folder of its
    // type folder when its own place was empty.
    std::unordered_map<platform::Uuid, std::filesystem::path> relocations;
    // Per item, the last upload of it the cloud accepted.
    std::unordered_map<platform::Uuid, SentUpload> sent;
};

// Plans one download step by step; each step starts from the state the
// earlier ones leave (files written, rows advanced). No I/O.
class DownloadPlanner {
  public:
    explicit DownloadPlanner(DownloadFacts facts);

    // Lines for the items whose files at their stored place hold an edit
    // nobody reported yet (saved too late for the watcher, or while the
    // program was not running); those files are marked from now on, as the
    // watcher would have, so an edit of the version the cloud still has is
    // left for the upload.
    std::vector<std::string> noteUnreportedEdits(const std::vector<platform::Uuid>& ids);

    // An item the cloud lists as live: written at its place (first moved
    // there from another status folder when `relocate` and the file follows
    // the cloud's status; otherwise the file stays there for the upload,
    // `leftPending` set, and nothing is written), unless, where
    // `leftPending` is given, its file holds an edit based on the cloud's
    // version (fileBasedOnCloudsVersion): that is left for the upload (moved
    // along, never copied), and `leftPending` set. Its file at the place of
    // its stored row, when that differs, goes.
    DownloadStep write(const ContentItem& item, const Space& space, bool relocate = false,
                       bool* leftPending = nullptr);
    // An archived item: its file goes, and the one at its stored row's place.
    DownloadStep archive(const ContentItem& item, const Space& space, std::string failurePrefix);
    // An item the organisation no longer holds: its file at its stored place goes.
    DownloadStep prune(const ContentItem& row, const Space& space, std::string failurePrefix);
    // An item moved from one space to another.
    DownloadStep move(const ContentItem& item, const Space& from, const Space& to);
    // Spaces the later steps find items' stored places in (a revoked space
    // stays known through the stored one).
    void useSpaces(const SpacesById& spaces);
    // A later change of the same item starts from where this one put it.
    void advance(const ContentItem& item, const Space& space);

    const DownloadFacts& facts() const { return facts_; }
    // Whether the cloud's version of the item is its answer to the last
    // upload of it this program made.
    bool answersLastUpload(const ContentItem& incoming) const;
    // Whether the file at `path`, of the item whose row is `stored`, is based
    // on the cloud's version `incoming`: the row names that version, or the
    // file is an edit of the bytes this program sent that the cloud answered
    // with it (the file is where they were read from and names their base or
    // answer; a file seen holding no edit names the row's version). An edit
    // in such a file is no conflict.
    bool fileBasedOnCloudsVersion(const std::filesystem::path& path, const ContentItem& stored,
                                  const ContentItem& incoming) const;

  private:
    struct Place {
        ItemFileSnapshot file;
        bool writtenByPlan = false;
    };

    const ItemFileSnapshot& at(const std::filesystem::path& path) const;
    // An action on a file seen as `seen`, carrying the item's stored row and
    // base, by which a save found there when the step comes is judged.
    DownloadAction judged(DownloadAction::Kind kind, const ContentItem& item,
                          const std::filesystem::path& path, const ItemFileSnapshot& seen,
                          bool keepSeen) const;
    bool holdsAnother(const std::string& path, const platform::Uuid& id) const;
    const ContentItem* storedRow(const platform::Uuid& id) const;
    std::optional<std::string> baseOf(const platform::Uuid& id) const;
    bool writtenByPlan(const std::string& path) const;
    // Whether the path is marked as holding an edit not yet sent (by the
    // watcher, or by noteUnreportedEdits) and this plan has not written it.
    bool marked(const std::string& path) const;
    // Whether the file at `path`, wherever the item `id`'s file was found,
    // holds an edit not yet sent: marked, or told by its bytes against what
    // this program last wrote or read for the item. A save the watcher has
    // not reported yet is an edit all the same.
    bool unsent(const std::string& path, const platform::Uuid& id) const;
    // Whether an unsent file holds nothing the incoming item would lose.
    bool holdsNothingToKeep(const ItemFileSnapshot& file, const ContentItem& incoming) const;
    void writeAt(DownloadStep& step, const ContentItem& item, const std::filesystem::path& path,
                 std::string bytes, bool comparedWithCopies);
    // The step of a version whose file would hold more than an item file may
    // (kMaxItemFileBytes): it is not written, and nothing else of the item moves.
    DownloadStep unwritable(const ContentItem& item, const std::filesystem::path& path,
                            std::string bytes) const;
    void removeAt(DownloadStep& step, const std::filesystem::path& path, const ContentItem& owner,
                  const ContentItem* incoming);
    void removeStalePath(DownloadStep& step, const ContentItem& item,
                         const std::filesystem::path& current);
    void clearMoveTarget(DownloadStep& step, const std::filesystem::path& target,
                         const ContentItem& item);
    void keepUnsentAt(DownloadStep& step, const std::filesystem::path& path,
                      const ContentItem& incoming);
    void setFile(const std::filesystem::path& path, ItemFileSnapshot file, bool writtenByPlan);
    // Whether the item's file found at `source`, in another status folder of
    // its type, moves to the folder of the status the cloud's version gives
    // it: only for a status the cloud holds that this program did not send
    // from another place of the file, and never while the file is a drag the
    // upload has still to send.
    bool followsTheCloudsStatus(const ContentItem& item, const std::filesystem::path& source) const;
    // The step of a file that stays where the member put it: marked for the
    // upload, which sends its folder as its status; no other file of the
    // item is written meanwhile.
    DownloadStep leaveWhereTheMemberPutIt(const ContentItem& item,
                                          const std::filesystem::path& source, bool* leftPending);

    DownloadFacts facts_;
    // Paths this plan changed, with what they hold after it.
    std::unordered_map<std::string, Place> changed_;
    // The item each path was written for in this plan: a removal meant for
    // one item never takes the file just written for another.
    std::unordered_map<std::string, platform::Uuid> writtenBy_;
    // Paths whose unsent edit this plan found, not the watcher.
    std::unordered_set<std::string> unreported_;
};

// Whether bytes seen in an item's file hold nothing the incoming item would
// lose: the base, the stored row as the download renders it, the bytes about
// to be written, or an older edit the incoming version holds in every field
// an edit sends (the echo of an upload whose answer never reached the file,
// or an edit the cloud applied before the program could record it).
bool holdsNothingToKeep(const ItemFileSnapshot& file, const ContentItem* stored,
                        const std::optional<std::string>& base, const ContentItem& incoming);

}  // namespace tessaline::core
