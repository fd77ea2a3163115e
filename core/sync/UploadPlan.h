#pragma once

// The upload's decisions, made with no I/O: what each dirty entry means,
// given the stored side and what was found at its path when the run looked.
// The upload applies the actions in their order; the log lines are actions
// too, so they come out as the decisions are made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/DirtyFile.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/NewContentCreateItem.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/PathSignature.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// What the stored side says, as the upload's decisions need it.
struct UploadState {
    platform::Uuid orgId;
    std::filesystem::path root;
    // As the cloud lists them, each with its current folder: an edit names
    // its space's type from here.
    std::vector<Space> spaces;
    std::vector<ContentItem> storedItems;
    // Per item, the hash of what this program last wrote into its file or sent.
    std::unordered_map<platform::Uuid, std::string> bases;
    // Per item, the last upload of it the cloud accepted.
    std::unordered_map<platform::Uuid, SentUpload> sent;
    // The stored items by their file's path (the first item of a path wins);
    // looked at only for a deleted file that has no tombstone and is not back.
    std::unordered_map<std::string, platform::Uuid> storedByPath;
    // The organisation's creations still in their window, oldest first, but
    // for those whose created item's file is gone.
    std::vector<CreationRecord> creations;
    bool canCreate = false;
};

// What was found for one dirty entry.
struct UploadSnapshot {
    enum class Kind {
        missing,        // no regular file at the path
        noFrontMatter,  // a file, but no front matter could be read from it
        unreadable,     // reading it failed: `error` says why
        tooLarge,       // it holds more than an item file may (kMaxItemFileBytes)
        parsed,
        // Found without front matter before, and not changed since: not read.
        refusedBefore,
    };

    DirtyFile entry;
    // A "deleted" entry: its tombstone, and whether something is at the
    // path again (looked at only without a tombstone).
    std::optional<DeletedContent> tombstone;
    bool onDisk = false;
    // Any other entry.
    Kind kind = Kind::missing;
    std::string error;
    std::optional<ParsedFrontMatter> frontMatter;
    // Of the very bytes the front matter was parsed from: what is sent is
    // recorded by it.
    std::optional<std::string> hash;
    std::string hashError;
    // lstat's answer, taken before the file was read.
    platform::PathSignature signature;
};

namespace upload {

struct Log {
    std::string line;
};
// The entry is dealt with: cleared at the end of the run.
struct Clear {
    DirtyFile entry;
};
// The entry is dealt with, but it and every entry of its path stay dirty.
struct Keep {
    DirtyFile entry;
};
struct Archive {
    platform::Uuid id;  // the item's id, not its human content id
    std::int64_t version;
    DirtyFile entry;
};
struct Create {
    NewContentCreateItem item;
    // Of the bytes the cloud's item is made of: a file whose hash differs
    // when its item has been created was edited meanwhile.
    std::string contentHash;
    DirtyFile entry;
    // The id the file's front matter named, when it named one (an agent's new
    // file does): a save naming it again is still this new file.
    std::optional<platform::Uuid> fileId;
    // Taken before the file was read: the file is known by it once moved.
    platform::PathSignature signature;
    // The creation is sent again under the key of an earlier request of this
    // file, which has moved or changed since: the cloud's item, if that
    // request made one, holds the bytes first sent from the first path.
    bool sentBefore = false;
};
struct Send {
    ContentItem item;
    DirtyFile entry;  // its path is the file the item was read from
    // The version the file names; `item` is sent on a later one when the file
    // is an edit of the bytes this program sent, which the cloud answered.
    std::int64_t fileVersion = 0;
    // The status the file's front matter named when it is sent as the
    // status folder it was dragged to.
    std::optional<std::string> draggedFrom;
    // The file lies outside its space's folder. Once the cloud has taken it,
    // it leaves that path: the item's file in its space's folder takes the
    // cloud's version, so the item keeps one file.
    bool outsideItsSpace = false;
};
// A file of an item outside its space's folder, while another file of the
// item (the one in its space's folder, when there is one) is sent in the same
// run: never sent, and taken off its path, kept as a conflict copy unless it
// holds the very bytes sent.
struct SetAside {
    ContentItem item;  // as the file describes it, with the hash of its bytes
    DirtyFile entry;
    bool holdsTheBytesSent = false;
};
// The file has no front matter or is too large to be an item's: it is left
// alone until its signature changes.
struct RememberRefused {
    std::string path;
    platform::PathSignature signature;
};

}  // namespace upload

// An entry with no action stays dirty and is looked at again next run.
using UploadAction =
    std::variant<upload::Log, upload::Clear, upload::Keep, upload::Archive, upload::Create,
                 upload::Send, upload::SetAside, upload::RememberRefused>;

// The actions for the entries, entry by entry in their order.
std::vector<UploadAction> planUpload(const UploadState& state,
                                     const std::vector<UploadSnapshot>& snapshots);

}  // namespace tessaline::core
