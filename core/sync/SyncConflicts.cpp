// What the upload does with files the cloud would not take: conflict copies,
// rejection marks, and the space a new file's folder names.

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/sync/ConcreteSyncEngine.h"
#include "core/sync/SpaceFolderRecords.h"
#include "core/sync/UnsentEdits.h"
#include "core/sync/UploadDecisions.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/text/Utf8.h"

namespace tessaline::core {

namespace fs = std::filesystem;

namespace {

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t ascii = platform::asciiPrefixLength(text);
        text.remove_prefix(ascii);
        if (text.empty())
            break;
        const platform::Utf8Char c = platform::decodeUtf8(text);
        if (c.broken)
            return false;
        text.remove_prefix(c.length);
    }
    return true;
}

// The reason as the inside of a YAML double-quoted scalar on one line: line
// feeds blanked and double quotes made apostrophes as before, and also "\"
// escaped and every other character a YAML reader would refuse or fold
// (carriage returns, controls, NEL) blanked, so the mark always reads back.
std::string quotedReason(std::string_view reason) {
    std::string out;
    out.reserve(reason.size());
    while (!reason.empty()) {
        const platform::Utf8Char c = platform::decodeUtf8(reason);
        const char32_t cp = c.codepoint;
        if (c.broken) {
            out.push_back('?');
        } else if (cp == U'"') {
            out.push_back('\'');
        } else if (cp == U'\\') {
            out += "\\\\";
        } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 ||
                   cp == 0x2029 || cp == 0xfeff || cp == 0xfffe || cp == 0xffff) {
            out.push_back(' ');
        } else {
            out.append(reason.substr(0, c.length));
        }
        reason.remove_prefix(c.length);
    }
    return out;
}

std::string_view trimBlanksAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

void ConcreteSyncEngine::handleConflict(const std::vector<ContentItem>& items,
                                        const SpacesById& spacesById) {
    const fs::path root = deps_.workspaceManager->workspaceRoot();
    fs::create_directories(platform::safeJoinFolder(root, {WorkspacePaths::kQuarantineName}));
    if (items.empty())
        return;
    for (const ContentItem& item : items) {
        auto space = spacesById.find(item.spaceId);
        if (space == spacesById.end())
            continue;
        try {
            const fs::path file = deps_.workspaceManager->fileURL(item, space->second);
            if (!platform::existsNoFollow(file))
                continue;
            quarantineFile(file, item);
        } catch (const platform::UnsafePathError& e) {
            syncLog("handleConflict: skipped an item whose names cannot form a path: " +
                    printableLogText(e.what()));
        }
    }
    if (env_.announceConflicts)
        env_.announceConflicts(static_cast<std::int64_t>(items.size()));
}

void ConcreteSyncEngine::handleConflict(const RefusedEdits& refused) {
    if (refused.edits.empty())
        return;
    const fs::path root = deps_.workspaceManager->workspaceRoot();
    try {
        fs::create_directories(platform::safeJoinFolder(root, {WorkspacePaths::kQuarantineName}));
    } catch (const std::exception& error) {
        syncLog("uploadChanges: cannot create .quarantine: " + std::string(error.what()));
    }
    std::unordered_set<platform::Uuid> movedAside;
    // Each edit moved aside and the name of its copy.
    std::vector<std::pair<ContentItem, std::string>> copies;
    for (const RefusedEdit& edit : refused.edits) {
        const ContentItem& item = edit.item;
        try {
            // Only a file of this workspace, reached through no link, is moved.
            const std::optional<std::string> relative = platform::relativeBelow(root, edit.path);
            if (!relative)
                continue;
            const fs::path file = platform::safeJoinRelative(root, *relative);
            if (!platform::existsNoFollow(file))
                continue;
            // A file that no longer holds what was sent (a download put the
            // cloud's version there, or the member saved again) is not the
            // refused edit: the next run looks at it afresh.
            if (deps_.workspaceManager->fileHash(file) != item.contentHash) {
                syncLog("uploadChanges: " + item.contentId +
                        " changed since it was sent — left in place for the next run");
                continue;
            }
            copies.emplace_back(item, quarantineFile(file, item));
            movedAside.insert(item.id);
        } catch (const std::exception& error) {
            syncLog("handleConflict: cannot quarantine " + item.contentId + ": " + error.what());
        }
    }

    // The cloud's versions of the conflicted items come down now, in place
    // of the copies moved aside.
    std::int64_t conflicts = static_cast<std::int64_t>(refused.edits.size());
    try {
        performIncrementalSync(refused.orgId);
    } catch (...) {
        if (env_.announceConflicts)
            env_.announceConflicts(conflicts);
        throw;
    }
    writeBackMovedAside(refused.orgId, movedAside);
    conflicts -= dropCopiesTheCloudHolds(refused.orgId, copies);
    if (env_.announceConflicts && conflicts > 0)
        env_.announceConflicts(conflicts);
}

// The one move of a refused edit's file into the quarantine. It is hidden
// from the watcher: reported as a deletion, it would archive the item.
std::string ConcreteSyncEngine::quarantineFile(const fs::path& file,
                                               const ContentItem& item) const {
    const std::string path = file.string();
    suppress(path);
    std::string name;
    try {
        name = moveToQuarantine(file, item.contentId);
    } catch (...) {
        releaseNow(path);
        throw;
    }
    releaseLater(path);
    syncLog("handleConflict: quarantined " + printableLogText(item.contentId) + " → " +
            printableLogText(name));
    return name;
}

// An edit sent again after the program was ended between the cloud applying
// it and the program recording that is refused as stale; the cloud's item
// then holds exactly the edit, and its copy is no conflict. Only a copy of a
// version older than the stored one, whose every sent field the stored item
// has, goes; its "quarantined" log line stays.
std::int64_t ConcreteSyncEngine::dropCopiesTheCloudHolds(
    const platform::Uuid& orgId, const std::vector<std::pair<ContentItem, std::string>>& copies) {
    if (copies.empty())
        return 0;
    std::int64_t dropped = 0;
    try {
        const fs::path root = deps_.workspaceManager->workspaceRoot();
        std::unordered_map<platform::Uuid, ContentItem> rows;
        for (ContentItem& row : deps_.localStore->fetchContentItems(orgId))
            rows.insert_or_assign(row.id, std::move(row));
        for (const auto& [edit, name] : copies) {
            auto row = rows.find(edit.id);
            if (row == rows.end() || row->second.archivedAt ||
                row->second.version <= edit.version || !cloudHoldsEdit(edit, row->second))
                continue;
            try {
                fs::remove(platform::safeJoin(root, {WorkspacePaths::kQuarantineName, name}));
                ++dropped;
                syncLog("handleConflict: the cloud already holds " + edit.contentId +
                        " as sent (v" + std::to_string(row->second.version) + ") — removed " +
                        name);
            } catch (const std::exception& error) {
                syncLog("handleConflict: cannot remove " + name + ": " + error.what());
            }
        }
    } catch (const std::exception& error) {
        syncLog("handleConflict: cannot compare the copies with the cloud's items: " +
                std::string(error.what()));
    }
    return dropped;
}

// The download writes only what changed since the cursor: an item whose
// newer version it had already brought (an old copy was saved over it) comes
// down no more, and its file is written back from its row here.
void ConcreteSyncEngine::writeBackMovedAside(const platform::Uuid& orgId,
                                             const std::unordered_set<platform::Uuid>& ids) {
    if (ids.empty())
        return;
    try {
        std::vector<Space> stored = deps_.localStore->fetchSpaces(orgId);
        const SpaceFolderMover mover = folderMover();
        nameSpaceFoldersAsRecorded(*deps_.localStore, orgId, stored,
                                   deps_.workspaceManager->workspaceRoot(), &mover);
        SpacesById spaces;
        for (const Space& space : stored)
            spaces.insert_or_assign(space.spaceId, space);
        for (const ContentItem& row : deps_.localStore->fetchContentItems(orgId)) {
            auto space = spaces.find(row.spaceId);
            if (!ids.contains(row.id) || row.archivedAt || space == spaces.end())
                continue;
            try {
                const fs::path file = deps_.workspaceManager->fileURL(row, space->second);
                if (platform::existsNoFollow(file))
                    continue;
                suppress(file.string());
                try {
                    deps_.workspaceManager->writeItem(row, space->second);
                } catch (...) {
                    releaseNow(file.string());
                    throw;
                }
                releaseLater(file.string());
                deps_.localStore->recordFileBases({{row.id, renderedHash(row)}});
                syncLog("handleConflict: wrote back " + row.contentId + " v" +
                        std::to_string(row.version));
            } catch (const std::exception& error) {
                syncLog("handleConflict: cannot write back " + row.contentId + ": " + error.what());
            }
        }
    } catch (const std::exception& error) {
        syncLog("handleConflict: cannot write back the items moved aside: " +
                std::string(error.what()));
    }
}

void ConcreteSyncEngine::injectSyncError(const fs::path& fileURL, const std::string& reason) {
    const std::string name = printableLogText(fileURL.filename().string());
    const fs::path root = deps_.workspaceManager->workspaceRoot();
    std::string text;
    try {
        // Only a file of this workspace, reached through no link, is rewritten.
        const std::optional<std::string> relative = platform::relativeBelow(root, fileURL);
        if (!relative) {
            throw platform::UnsafePathError("outside the workspace", root, fileURL.string());
        }
        std::optional<std::string> bytes =
            readItemFile(platform::safeJoinRelative(root, *relative));
        if (!bytes) {
            throw fs::filesystem_error("no regular file", fileURL,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        if (!isValidUtf8(*bytes)) {
            throw fs::filesystem_error("not UTF-8 text", fileURL,
                                       std::make_error_code(std::errc::illegal_byte_sequence));
        }
        text = std::move(*bytes);
    } catch (const std::exception& e) {
        syncLog("injectSyncError: failed for " + name + ": " + e.what());
        return;
    }
    if (!text.starts_with("---")) {
        syncLog("injectSyncError: no frontmatter in " + name);
        return;
    }
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    for (std::size_t at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
        lines.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    lines.push_back(rest);
    if (lines.size() < 2)
        return;
    std::size_t closing = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (trimBlanksAndTabs(lines[i]) == "---") {
            closing = i;
            break;
        }
    }
    if (closing == 0) {
        syncLog("injectSyncError: malformed frontmatter in " + name);
        return;
    }
    std::string marked;
    marked.reserve(text.size() + reason.size() + 64);
    for (std::size_t i = 0; i < closing; ++i) {
        if (lines[i].starts_with("_sync_error:") || lines[i].starts_with("_rejected_at:"))
            continue;
        marked.append(lines[i]).push_back('\n');
    }
    marked += "_sync_error: \"" + quotedReason(reason) + "\"\n";
    marked += "_rejected_at: \"" + timeStamp() + "\"";
    for (std::size_t i = closing; i < lines.size(); ++i) {
        marked.push_back('\n');
        marked.append(lines[i]);
    }
    const std::string path = fileURL.string();
    suppress(path);
    try {
        platform::writeFileAtomically(fileURL, marked);
    } catch (const std::exception& e) {
        // The watcher lifts the suppression by itself.
        syncLog("injectSyncError: failed for " + name + ": " + e.what());
        return;
    }
    releaseLater(path);
    syncLog("injectSyncError: marked " + name + " with _sync_error");
}

std::optional<SpacePlacement> ConcreteSyncEngine::resolveSpaceFromPath(
    const std::string& path, const std::vector<Space>& spaces) const {
    std::string unmatched;
    std::optional<SpacePlacement> placement =
        placementFromPath(deps_.workspaceManager->workspaceRoot(), path, spaces, unmatched);
    if (!unmatched.empty())
        syncLog("resolveSpaceFromPath: no space match for " + printableLogText(unmatched));
    return placement;
}

}  // namespace tessaline::core
