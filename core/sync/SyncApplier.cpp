#include "core/sync/SyncApplier.h"

#include <unordered_map>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

namespace fs = std::filesystem;

namespace {

// Item folders exist for all but the first item written into them, so the
// folders are created only when the write finds one missing.
std::optional<std::string> replaceCreatingFolders(const fs::path& file, std::string_view bytes) {
    try {
        return platform::replaceFileAtomically(file, bytes, kMaxItemFileBytes);
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::no_such_file_or_directory)
            throw;
    }
    fs::create_directories(file.parent_path());
    return platform::replaceFileAtomically(file, bytes, kMaxItemFileBytes);
}

// What is at the path now, with its bytes when it is a regular file.
ItemFileSnapshot lookAgain(const fs::path& path, const ItemFileSnapshot& seen,
                           std::optional<std::string>& bytes) {
    bytes = readItemFile(path);
    if (!bytes) {
        ItemFileSnapshot now;
        now.kind = platform::existsNoFollow(path) ? ItemFileSnapshot::Kind::other
                                                  : ItemFileSnapshot::Kind::absent;
        return now;
    }
    ItemFileSnapshot now = ItemFileSnapshot::ofBytes(*bytes, false);
    // Only bytes the plan did not see need their front matter read.
    if (!now.sameAs(seen))
        now = ItemFileSnapshot::ofBytes(*bytes, true);
    return now;
}

// A version of this program that did not keep to the bound wrote cloud
// versions of any size, though hardly any past a few MiB. The hash telling
// its bytes stops here rather than read through a log or sparse file of any
// size: a larger file is taken as the member's, and kept.
constexpr std::size_t kMaxOwnFileBytes = std::size_t{64} << 20;

// Whether a file too large to read holds what this program wrote or read for
// the item, told by its hash, taken as its bytes stream by.
bool writtenByThisProgram(const fs::path& file, const DownloadAction& action) {
    if (!action.stored && !action.base)
        return false;
    std::string hash;
    try {
        hash = platform::fileSha256Hex(file, kMaxOwnFileBytes);
    } catch (const fs::filesystem_error&) {
        return false;  // larger still, or not there to judge
    }
    return action.stored ? !holdsUnsentEdit(hash, *action.stored, action.base)
                         : action.base == hash;
}

}  // namespace

SyncApplier::SyncApplier(const ConcreteSyncEngine& engine, std::string operation)
    : engine_(engine), operation_(std::move(operation)) {}

bool SyncApplier::apply(const DownloadStep& step) {
    bool written = true;
    try {
        for (const DownloadAction& action : step.actions) {
            switch (action.kind) {
                case DownloadAction::Kind::write:
                    written = write(action) && written;
                    break;
                case DownloadAction::Kind::remove:
                    remove(action);
                    break;
                case DownloadAction::Kind::relocate:
                    relocate(action);
                    break;
                case DownloadAction::Kind::setAside:
                    setAside(action);
                    break;
                case DownloadAction::Kind::markDirty:
                    engine_.deps().localStore->markDirty(action.path.string(), "modified");
                    break;
            }
        }
    } catch (const platform::UnsafePathError&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        if (step.failurePrefix.empty())
            throw;
        engine_.syncLog(step.failurePrefix + printableLogText(e.what()));
        return false;
    }
    return written;
}

void SyncApplier::checkPlace(const fs::path& file) const {
    // The plan named the place without looking at the disk: a folder on the
    // way that is a link could lead out of the workspace.
    platform::refuseLinksOnTheWay(engine_.deps().workspaceManager->workspaceRoot(), file);
}

void SyncApplier::beforeChange(const fs::path& file) const {
    if (engine_.environment().beforeFileChange)
        engine_.environment().beforeFileChange(file);
}

void SyncApplier::keepCopy(std::string_view bytes, const std::string& contentId) {
    noteKept(contentId, engine_.writeQuarantineCopy(bytes, contentId));
}

void SyncApplier::keepFile(const fs::path& file, const std::string& contentId) {
    noteKept(contentId, engine_.moveToQuarantine(file, contentId));
}

void SyncApplier::noteKept(const std::string& contentId, const std::string& name) {
    engine_.syncLog(operation_ + ": kept unsent edit of " + printableLogText(contentId) + " → " +
                    name);
    ++keptAside_;
}

// One rename takes the file from its place straight to where it is kept, so
// a stop at any point finds it at one or the other. Any name on the way (the
// atomic writer's temporary one, say) would leave it to the start-up sweep of
// interrupted writes, or to nobody when the second rename failed.
std::optional<fs::path> SyncApplier::takeIntoQuarantine(const fs::path& file,
                                                        const std::string& contentId) const {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error)))
        return std::nullopt;
    std::string name;
    try {
        name = engine_.moveToQuarantine(file, contentId);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory && !platform::existsNoFollow(file))
            return std::nullopt;  // removed since the look
        throw;
    }
    const fs::path taken =
        engine_.deps().workspaceManager->workspaceRoot() / WorkspacePaths::kQuarantineName / name;
    if (engine_.environment().afterFileMovedAside)
        engine_.environment().afterFileMovedAside(taken);
    return taken;
}

bool SyncApplier::write(const DownloadAction& action) {
    const std::string path = action.path.string();
    const std::string& bytes = action.bytes;
    if (bytes.size() > kMaxItemFileBytes) {
        // Such a file would be refused by every reader, this write's next
        // one included: the item's file keeps the version it holds.
        engine_.syncLog(operation_ + ": " + printableLogText(action.item.contentId) + " v" +
                        std::to_string(action.item.version) +
                        " — its file would hold more than the " + itemFileBoundText() +
                        " an item file may hold: not written, " + printableLogText(path) +
                        " left as it is");
        return false;
    }
    checkPlace(action.path);
    engine_.suppress(path);
    try {
        beforeChange(action.path);
        std::optional<std::string> found;
        ItemFileSnapshot now;
        try {
            now = lookAgain(action.path, action.seen, found);
        } catch (const platform::FileTooLargeError&) {
            if (!clearTooLarge(action))
                throw;
            now = ItemFileSnapshot::absent();
        }
        bool keep = action.keepSeen;
        if (!now.sameAs(action.seen)) {
            // Saved since the plan looked: judged afresh, by the same rule.
            keep = found && !holdsNothingToKeep(now, action.storedRow(), action.base, action.item);
            if (keep && !action.cloudChanged) {
                // The cloud still has the version the save is based on (the
                // answer to this program's own upload, say): the save stays,
                // and the upload sends it.
                leaveForUpload(action);
                return true;
            }
        }
        // The copy is made before the write, so a crash between them loses
        // nothing. Bytes a relocation just kept are not kept twice.
        if (keep && found && keptAt_[path] != now.hash)
            keepCopy(*found, action.item.contentId);
        const std::optional<std::string> replaced = replaceCreatingFolders(action.path, bytes);
        if (replaced && replaced != found && *replaced != bytes) {
            // A save that landed between the look and the replace.
            const ItemFileSnapshot last = ItemFileSnapshot::ofBytes(*replaced, true);
            if (!holdsNothingToKeep(last, action.storedRow(), action.base, action.item)) {
                if (action.cloudChanged) {
                    keepCopy(*replaced, action.item.contentId);
                } else {
                    putBackForUpload(action, *replaced);
                    return true;
                }
            }
        }
    } catch (const platform::FileTooLargeError&) {
        // The member's, on the version the cloud still has, or saved in the
        // replace's last instant: no item's text, so neither read nor
        // replaced, and the other items go on.
        engine_.releaseNow(path);
        engine_.syncLog(operation_ + ": " + printableLogText(action.item.contentId) +
                        " — its file holds more than the " + itemFileBoundText() +
                        " an item file may hold: left alone, the cloud's version not written");
        return false;
    } catch (...) {
        engine_.releaseNow(path);
        throw;
    }
    engine_.releaseLater(path);
    bases_.push_back({action.item.id, action.bytesHash});
    if (action.comparedWithCopies)
        written_.push_back(action.item);
    return true;
}

// A file too large to read holds the item's place. What this program wrote
// there (before it kept to the bound) goes unread. The member's is kept
// whole, renamed into the quarantine, when the cloud brings a newer version;
// otherwise it is an edit of the version the cloud still has, and stays. So
// does a file the quarantine cannot take.
bool SyncApplier::clearTooLarge(const DownloadAction& action) {
    if (!action.cloudChanged && !writtenByThisProgram(action.path, action))
        return false;
    const std::string contentId = printableLogText(action.item.contentId);
    // Judged again once off its name: a save landing meanwhile is the
    // member's, whatever the look before found.
    std::optional<fs::path> taken;
    try {
        taken = takeIntoQuarantine(action.path, action.item.contentId);
    } catch (const fs::filesystem_error& e) {
        engine_.syncLog(
            operation_ + ": " + contentId +
            " — its file cannot be moved into the quarantine: " + printableLogText(e.what()));
        return false;
    }
    if (!taken)
        return true;
    if (writtenByThisProgram(*taken, action)) {
        fs::remove(*taken);
        engine_.syncLog(operation_ + ": " + contentId + " — its file held more than the " +
                        itemFileBoundText() +
                        " an item file may hold, as this program wrote it: replaced");
        return true;
    }
    engine_.syncLog(operation_ + ": " + contentId + " — its file holds more than the " +
                    itemFileBoundText() + " an item file may hold: kept whole → " +
                    taken->filename().string());
    ++keptAside_;
    return true;
}

void SyncApplier::leaveForUpload(const DownloadAction& action) {
    const std::string path = action.path.string();
    engine_.deps().localStore->markDirty(path, "modified");
    engine_.releaseLater(path);
    engine_.syncLog(operation_ + ": " + printableLogText(action.item.contentId) +
                    " was saved while this program wrote it — left for the upload");
}

// The write handed back a save made in its last instant, on the version the
// cloud still has: it goes back into the file. Whatever that hands back in
// turn is kept as a copy.
void SyncApplier::putBackForUpload(const DownloadAction& action, const std::string& saved) {
    try {
        const std::optional<std::string> again = replaceCreatingFolders(action.path, saved);
        if (again && *again != action.bytes)
            keepCopy(*again, action.item.contentId);
    } catch (const fs::filesystem_error&) {
        keepCopy(saved, action.item.contentId);
        throw;
    }
    leaveForUpload(action);
}

void SyncApplier::remove(const DownloadAction& action) {
    const std::string path = action.path.string();
    checkPlace(action.path);
    engine_.suppress(path);
    try {
        beforeChange(action.path);
        if (action.keepSeen) {
            // Whatever the file holds now goes to the quarantine whole.
            std::error_code error;
            if (fs::is_regular_file(fs::symlink_status(action.path, error)))
                keepFile(action.path, action.item.contentId);
        } else if (const std::optional<fs::path> taken =
                       takeIntoQuarantine(action.path, action.item.contentId)) {
            // Moved off its name in one step: the bytes judged are exactly
            // the ones removed, whatever is saved at the name meanwhile.
            std::optional<std::string> bytes;
            bool tooLarge = false;
            try {
                bytes = readItemFile(*taken);
            } catch (const platform::FileTooLargeError&) {
                tooLarge = true;  // too large to judge, so never removed unread
            }
            const ItemFileSnapshot now =
                bytes ? ItemFileSnapshot::ofBytes(*bytes, true) : ItemFileSnapshot::absent();
            const ContentItem& judgedBy = action.stored ? *action.stored : action.item;
            if (tooLarge || (bytes && !now.sameAs(action.seen) &&
                             !holdsNothingToKeep(now, action.storedRow(), action.base, judgedBy))) {
                noteKept(action.item.contentId, taken->filename().string());
            } else {
                fs::remove(*taken);
            }
        }
    } catch (...) {
        engine_.releaseNow(path);
        throw;
    }
    engine_.releaseLater(path);
}

void SyncApplier::relocate(const DownloadAction& action) {
    const std::string source = action.source.string();
    const std::string target = action.path.string();
    checkPlace(action.source);
    checkPlace(action.path);
    engine_.suppress(source);
    engine_.suppress(target);
    try {
        beforeChange(action.source);
        std::optional<std::string> found;
        const ItemFileSnapshot now = lookAgain(action.source, action.seen, found);
        bool keep = action.keepSeen;
        if (!now.sameAs(action.seen))
            keep = action.cloudChanged && found &&
                   !holdsNothingToKeep(now, action.storedRow(), action.base, action.item);
        if (keep && found) {
            keepCopy(*found, action.item.contentId);
            keptAt_.insert_or_assign(target, now.hash);
        }
        fs::create_directories(action.path.parent_path());
        platform::moveWithoutReplacing(action.source, action.path);
        // A file carrying an edit of the bytes this program sent is still
        // that edit where it lands: its mark and the record of what was sent
        // go with it.
        if (!action.cloudChanged)
            engine_.deps().localStore->moveFilePaths(source, target);
    } catch (...) {
        engine_.releaseNow(source);
        engine_.releaseNow(target);
        throw;
    }
    // Both names stay hidden until the watcher has reported the move: the
    // engine's own move is no local change.
    engine_.releaseLater(source);
    engine_.releaseLater(target);
    engine_.syncLog(action.line);
}

void SyncApplier::setAside(const DownloadAction& action) {
    const std::string path = action.path.string();
    checkPlace(action.path);
    engine_.suppress(path);
    std::string name;
    try {
        try {
            name = engine_.moveToQuarantine(action.path, action.copyName);
        } catch (const platform::UnsafePathError&) {
            name = engine_.moveToQuarantine(action.path, action.fallbackCopyName);
        }
    } catch (...) {
        engine_.releaseNow(path);
        throw;
    }
    engine_.releaseLater(path);
    engine_.syncLog(operation_ + ": quarantined " + printableLogText(action.copyName) + " → " +
                    name);
    ++keptAside_;
}

void SyncApplier::finish() {
    try {
        engine_.deps().localStore->recordFileBases(bases_);
    } catch (const std::exception& e) {
        // Without its base a file is judged by its row, as before bases were kept.
        engine_.syncLog(operation_ +
                        ": cannot record what was written: " + printableLogText(e.what()));
    }
    bases_.clear();
    dropCopiesTheCloudHolds();
    if (keptAside_ > 0 && engine_.environment().announceConflicts)
        engine_.environment().announceConflicts(keptAside_);
    keptAside_ = 0;
}

// An edit the cloud applied while its reply was lost (a cut connection, or the
// program ended in between) is sent again on its old version, refused as
// stale and kept as a conflict copy; the cloud's version of it may come down
// only cycles later. Once a download writes a newer version holding every
// field a copy of that item sends, the copy was no conflict and goes. Any
// other copy stays.
void SyncApplier::dropCopiesTheCloudHolds() {
    if (written_.empty())
        return;
    std::unordered_map<std::string, const ContentItem*> byContentId;
    for (const ContentItem& item : written_)
        byContentId.insert_or_assign(item.contentId, &item);
    try {
        const fs::path folder = platform::safeJoinFolder(
            engine_.deps().workspaceManager->workspaceRoot(), {WorkspacePaths::kQuarantineName});
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error)))
            return;
        std::vector<fs::path> held;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            const std::size_t marker = name.rfind("_conflict_");
            if (marker == std::string::npos || !byContentId.contains(name.substr(0, marker)) ||
                !entry.is_regular_file(error))
                continue;
            const ContentItem& item = *byContentId.at(name.substr(0, marker));
            std::optional<std::string> bytes;
            try {
                bytes = readItemFile(entry.path());
            } catch (const fs::filesystem_error&) {
                continue;  // a copy that cannot be read is kept
            }
            const std::optional<ParsedFrontMatter> parsed =
                bytes ? MarkdownSerializer::parseFrontMatter(*bytes) : std::nullopt;
            const std::optional<ContentItem> copy = parsed ? itemOfFile(*parsed) : std::nullopt;
            if (copy && !item.archivedAt && copy->version < item.version &&
                cloudHoldsEdit(*copy, item))
                held.push_back(entry.path());
        }
        for (const fs::path& copy : held) {
            if (fs::remove(copy, error))
                engine_.syncLog(operation_ + ": the cloud holds " +
                                printableLogText(copy.filename().string()) +
                                " — no conflict, removed");
        }
    } catch (const std::exception& e) {
        engine_.syncLog(operation_ +
                        ": cannot look through the conflict copies: " + printableLogText(e.what()));
    }
    written_.clear();
}

}  // namespace tessaline::core
