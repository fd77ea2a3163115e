#include "core/sync/DownloadPlanner.h"

#include "core/sync/SyncSupport.h"
#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

namespace fs = std::filesystem;

bool holdsNothingToKeep(const ItemFileSnapshot& file, const ContentItem* stored,
                        const std::optional<std::string>& base, const ContentItem& incoming) {
    if (!file.isRegular())
        return true;
    if (base && file.hash == *base)
        return true;
    if (stored != nullptr && file.hash == renderedHash(*stored))
        return true;
    if (!incoming.archivedAt && file.hash == renderedHash(incoming))
        return true;
    return file.edit && !incoming.archivedAt && incoming.version > file.edit->version &&
           cloudHoldsEdit(*file.edit, incoming);
}

DownloadPlanner::DownloadPlanner(DownloadFacts facts) : facts_(std::move(facts)) {}

const ItemFileSnapshot& DownloadPlanner::at(const fs::path& path) const {
    static const ItemFileSnapshot kAbsent;
    if (auto found = changed_.find(path.string()); found != changed_.end())
        return found->second.file;
    auto seen = facts_.files.find(path.string());
    return seen == facts_.files.end() ? kAbsent : seen->second;
}

void DownloadPlanner::setFile(const fs::path& path, ItemFileSnapshot file, bool writtenByPlan) {
    changed_.insert_or_assign(path.string(), Place{std::move(file), writtenByPlan});
}

bool DownloadPlanner::holdsAnother(const std::string& path, const platform::Uuid& id) const {
    auto it = writtenBy_.find(path);
    return it != writtenBy_.end() && it->second != id;
}

const ContentItem* DownloadPlanner::storedRow(const platform::Uuid& id) const {
    auto found = facts_.stored.find(id);
    return found == facts_.stored.end() ? nullptr : &found->second;
}

std::optional<std::string> DownloadPlanner::baseOf(const platform::Uuid& id) const {
    auto found = facts_.bases.find(id);
    if (found == facts_.bases.end())
        return std::nullopt;
    return found->second;
}

bool DownloadPlanner::writtenByPlan(const std::string& path) const {
    auto changed = changed_.find(path);
    return changed != changed_.end() && changed->second.writtenByPlan;
}

bool DownloadPlanner::marked(const std::string& path) const {
    return facts_.dirty.contains(path) && !writtenByPlan(path);
}

bool DownloadPlanner::unsent(const std::string& path, const platform::Uuid& id) const {
    if (marked(path))
        return true;
    if (writtenByPlan(path))
        return false;
    const ItemFileSnapshot& seen = at(path);
    const ContentItem* row = storedRow(id);
    return seen.isRegular() && row != nullptr && holdsUnsentEdit(seen.hash, *row, baseOf(id));
}

bool DownloadPlanner::answersLastUpload(const ContentItem& incoming) const {
    auto sent = facts_.sent.find(incoming.id);
    return sent != facts_.sent.end() && sent->second.version == incoming.version;
}

bool DownloadPlanner::fileBasedOnCloudsVersion(const fs::path& path, const ContentItem& stored,
                                               const ContentItem& incoming) const {
    if (stored.version == incoming.version)
        return true;
    if (!answersLastUpload(incoming))
        return false;
    const ItemFileSnapshot& file = at(path);
    const std::int64_t named = file.edit ? file.edit->version : stored.version;
    return editsTheBytesSent(facts_.sent.at(incoming.id), path.string(), named);
}

bool DownloadPlanner::holdsNothingToKeep(const ItemFileSnapshot& file,
                                         const ContentItem& incoming) const {
    return core::holdsNothingToKeep(file, storedRow(incoming.id), baseOf(incoming.id), incoming);
}

std::vector<std::string> DownloadPlanner::noteUnreportedEdits(
    const std::vector<platform::Uuid>& ids) {
    std::vector<std::string> lines;
    for (const platform::Uuid& id : ids) {
        const ContentItem* row = storedRow(id);
        if (row == nullptr)
            continue;
        auto space = facts_.storedSpaces.find(row->spaceId);
        if (space == facts_.storedSpaces.end())
            continue;
        fs::path file;
        try {
            file = WorkspaceFileNaming::placeOf(*row, space->second, facts_.root);
        } catch (const std::exception&) {
            continue;  // a path that cannot be formed holds nothing to keep
        }
        const ItemFileSnapshot& seen = at(file);
        if (facts_.dirty.contains(file.string()) || !seen.isRegular() ||
            !holdsUnsentEdit(seen.hash, *row, baseOf(id)))
            continue;
        facts_.dirty.insert(file.string());
        unreported_.insert(file.string());
        lines.push_back(facts_.operation + ": " + printableLogText(row->contentId) +
                        " holds an edit not reported yet — kept as unsent");
    }
    return lines;
}

DownloadAction DownloadPlanner::judged(DownloadAction::Kind kind, const ContentItem& item,
                                       const fs::path& path, const ItemFileSnapshot& seen,
                                       bool keepSeen) const {
    DownloadAction action{.kind = kind, .item = item, .path = path};
    action.seen = seen;
    action.keepSeen = keepSeen;
    if (const ContentItem* stored = storedRow(item.id))
        action.stored = *stored;
    action.base = baseOf(item.id);
    return action;
}

void DownloadPlanner::writeAt(DownloadStep& step, const ContentItem& item, const fs::path& path,
                              std::string bytes, bool comparedWithCopies) {
    const std::string key = path.string();
    const ItemFileSnapshot& seen = at(path);
    const ContentItem* stored = storedRow(item.id);
    DownloadAction action{.kind = DownloadAction::Kind::write, .item = item, .path = path};
    action.seen = seen;
    action.keepSeen = unsent(key, item.id) && seen.isRegular() && !holdsNothingToKeep(seen, item);
    action.cloudChanged = stored == nullptr || !fileBasedOnCloudsVersion(path, *stored, item);
    action.comparedWithCopies = comparedWithCopies;
    if (stored != nullptr)
        action.stored = *stored;
    action.base = baseOf(item.id);
    action.bytes = std::move(bytes);
    action.bytesHash = platform::sha256Hex(action.bytes);
    ItemFileSnapshot written;
    written.kind = ItemFileSnapshot::Kind::regular;
    written.hash = action.bytesHash;
    step.actions.push_back(std::move(action));
    writtenBy_.insert_or_assign(key, item.id);
    setFile(path, std::move(written), true);
}

void DownloadPlanner::removeAt(DownloadStep& step, const fs::path& path, const ContentItem& owner,
                               const ContentItem* incoming) {
    const std::string key = path.string();
    const ItemFileSnapshot& seen = at(path);
    if (holdsAnother(key, owner.id) || seen.isAbsent())
        return;
    step.actions.push_back(judged(
        DownloadAction::Kind::remove, owner, path, seen,
        unsent(key, owner.id) && !(incoming != nullptr && holdsNothingToKeep(seen, *incoming))));
    setFile(path, ItemFileSnapshot::absent(), false);
}

void DownloadPlanner::removeStalePath(DownloadStep& step, const ContentItem& item,
                                      const fs::path& current) {
    const ContentItem* stored = storedRow(item.id);
    if (stored == nullptr)
        return;
    auto space = facts_.storedSpaces.find(stored->spaceId);
    if (space == facts_.storedSpaces.end())
        return;
    fs::path previous;
    try {
        previous = WorkspaceFileNaming::placeOf(*stored, space->second, facts_.root);
    } catch (const platform::UnsafePathError&) {
        return;  // such a file was never written
    }
    if (previous != current) {
        const ContentItem owner = *stored;
        removeAt(step, previous, owner, &item);
    }
}

void DownloadPlanner::clearMoveTarget(DownloadStep& step, const fs::path& target,
                                      const ContentItem& item) {
    const ItemFileSnapshot& seen = at(target);
    if (seen.isAbsent())
        return;
    // The item's own file: its front matter names it, or, where that was not
    // read, its bytes are what this program wrote for it or would write now.
    // A file looked at for the item's stored row is judged by its hash alone
    // when it holds no edit: a batch of moves applied by a run that ended
    // before it saved the cursor comes again, its rows and files already moved.
    const bool ownBytes = !seen.heldId && seen.isRegular() && holdsNothingToKeep(seen, item);
    if (seen.heldId == item.id || ownBytes) {
        step.actions.push_back(
            judged(DownloadAction::Kind::remove, item, target, seen,
                   unsent(target.string(), item.id) && !holdsNothingToKeep(seen, item)));
    } else {
        // Another item's file, or none we know: it is kept, never replaced.
        DownloadAction action{.kind = DownloadAction::Kind::setAside, .item = item, .path = target};
        action.seen = seen;
        action.copyName = seen.heldContentId.value_or(item.contentId);
        action.fallbackCopyName = item.contentId;
        step.actions.push_back(std::move(action));
    }
    setFile(target, ItemFileSnapshot::absent(), false);
}

bool DownloadPlanner::followsTheCloudsStatus(const ContentItem& item,
                                             const fs::path& source) const {
    // The cloud holds what this program last sent: the file it was sent from
    // takes the status sent. In any other status folder, the bytes sent (or
    // a later edit of them) were moved there by the member since; this
    // program's own copy of an earlier version, written while another file
    // was sent, follows the cloud.
    if (auto sent = facts_.sent.find(item.id);
        sent != facts_.sent.end() && sent->second.version == item.version) {
        if (fs::path(sent->second.path).parent_path().filename() == source.parent_path().filename())
            return true;
        return at(source).hash != sent->second.hash && !unsent(source.string(), item.id);
    }
    // A drag the upload has still to send is never undone.
    const ItemFileSnapshot& seen = at(source);
    const ContentItem* row = storedRow(item.id);
    if (marked(source.string()) && seen.edit && draggedStatus(source, *seen.edit, row))
        return false;
    // A version or status the cloud gave after the file's row is the cloud's
    // word; with neither, the file lies where the member put it.
    return row == nullptr || row->version < item.version || row->status != item.status;
}

DownloadStep DownloadPlanner::leaveWhereTheMemberPutIt(const ContentItem& item,
                                                       const fs::path& source, bool* leftPending) {
    DownloadStep step;
    if (leftPending != nullptr)
        *leftPending = true;
    if (!marked(source.string())) {
        facts_.dirty.insert(source.string());
        step.actions.push_back(
            DownloadAction{.kind = DownloadAction::Kind::markDirty, .item = item, .path = source});
    }
    return step;
}

DownloadStep DownloadPlanner::write(const ContentItem& item, const Space& space, bool relocate,
                                    bool* leftPending) {
    DownloadStep step;
    const fs::path file = WorkspaceFileNaming::placeOf(item, space, facts_.root);
    std::string bytes = MarkdownSerializer::serialize(item);
    const bool fits = bytes.size() <= kMaxItemFileBytes;
    const ContentItem* stored = storedRow(item.id);
    // An edit based on the cloud's version waits for the upload wherever it lies.
    auto mayLeave = [&](const fs::path& path) {
        return leftPending != nullptr && stored != nullptr &&
               fileBasedOnCloudsVersion(path, *stored, item);
    };
    // The relocated file holds an edit the upload is to send from its new place.
    bool carriesEdit = false;
    if (relocate && fits && at(file).isAbsent()) {
        auto candidate = facts_.relocations.find(item.id);
        if (candidate != facts_.relocations.end() && candidate->second != file &&
            at(candidate->second).isRegular()) {
            const fs::path& source = candidate->second;
            if (!followsTheCloudsStatus(item, source))
                return leaveWhereTheMemberPutIt(item, source, leftPending);
            const bool holdsEdit =
                unsent(source.string(), item.id) && !holdsNothingToKeep(at(source), item);
            carriesEdit = holdsEdit && mayLeave(source);
            DownloadAction action = judged(DownloadAction::Kind::relocate, item, file, at(source),
                                           holdsEdit && !carriesEdit);
            action.cloudChanged = !carriesEdit;
            action.source = source;
            const std::string name = WorkspaceFileNaming::fileName(item);
            action.line = "moved " + name + " from " + source.parent_path().filename().string() +
                          " → " + file.parent_path().filename().string();
            setFile(file, action.seen, false);
            setFile(source, ItemFileSnapshot::absent(), false);
            step.actions.push_back(std::move(action));
        }
    }
    // An edit waiting for the upload on the version the cloud still has, or
    // on the bytes this program sent (the cloud's answer to them arrives here
    // as its newer version), is left for the upload to send.
    // A mark alone is no edit: a file holding what this program wrote or
    // sent (the watcher saw the program's own write, say) takes the cloud's
    // version, or it would stay behind it once the upload finds nothing to send.
    const ItemFileSnapshot& current = at(file);
    if (carriesEdit ||
        (mayLeave(file) && marked(file.string()) &&
         (current.kind == ItemFileSnapshot::Kind::other ||
          (current.isRegular() && holdsUnsentEdit(current.hash, *stored, baseOf(item.id)))))) {
        *leftPending = true;
        if (unreported_.erase(file.string()) > 0 || carriesEdit)
            step.actions.push_back(DownloadAction{
                .kind = DownloadAction::Kind::markDirty, .item = item, .path = file});
        return step;
    }
    if (!fits)
        return unwritable(item, file, std::move(bytes));
    writeAt(step, item, file, std::move(bytes), true);
    removeStalePath(step, item, file);
    return step;
}

DownloadStep DownloadPlanner::archive(const ContentItem& item, const Space& space,
                                      std::string failurePrefix) {
    DownloadStep step{.failurePrefix = std::move(failurePrefix)};
    const fs::path file = WorkspaceFileNaming::placeOf(item, space, facts_.root);
    removeAt(step, file, item, nullptr);
    removeStalePath(step, item, file);
    return step;
}

DownloadStep DownloadPlanner::prune(const ContentItem& row, const Space& space,
                                    std::string failurePrefix) {
    DownloadStep step{.failurePrefix = std::move(failurePrefix)};
    removeAt(step, WorkspaceFileNaming::placeOf(row, space, facts_.root), row, nullptr);
    return step;
}

DownloadStep DownloadPlanner::move(const ContentItem& item, const Space& from, const Space& to) {
    DownloadStep step;
    const fs::path source = WorkspaceFileNaming::placeOf(item, from, facts_.root);
    const fs::path target = WorkspaceFileNaming::placeOf(item, to, facts_.root);
    std::string bytes = MarkdownSerializer::serialize(item);
    if (bytes.size() > kMaxItemFileBytes)
        return unwritable(item, target, std::move(bytes));
    if (source != target) {
        // The file leaves its old place first: an unsent edit in it is kept
        // as a copy on the way; anything in the way at the new place is kept.
        const ItemFileSnapshot& seen = at(source);
        if (seen.isRegular()) {
            step.actions.push_back(
                judged(DownloadAction::Kind::remove, item, source, seen,
                       unsent(source.string(), item.id) && !holdsNothingToKeep(seen, item)));
            setFile(source, ItemFileSnapshot::absent(), false);
        }
        clearMoveTarget(step, target, item);
    }
    writeAt(step, item, target, std::move(bytes), false);
    removeStalePath(step, item, target);
    return step;
}

// The step holds the write alone, for the applier to refuse and report; the
// plan goes on as if the item's files were untouched, as they are.
DownloadStep DownloadPlanner::unwritable(const ContentItem& item, const fs::path& path,
                                         std::string bytes) const {
    DownloadAction action{.kind = DownloadAction::Kind::write, .item = item, .path = path};
    action.bytes = std::move(bytes);
    DownloadStep step;
    step.actions.push_back(std::move(action));
    return step;
}

void DownloadPlanner::useSpaces(const SpacesById& spaces) {
    for (const auto& [id, space] : spaces)
        facts_.storedSpaces.insert_or_assign(id, space);
}

void DownloadPlanner::advance(const ContentItem& item, const Space& space) {
    facts_.stored.insert_or_assign(item.id, item);
    facts_.storedSpaces.insert_or_assign(space.spaceId, space);
}

}  // namespace tessaline::core
