#include "core/sync/ItemPlacesInTheWay.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/ItemFileSnapshot.h"
#include "core/sync/UnsentEdits.h"
#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
#include "platform/fs/SafePath.h"

namespace tessaline::core {

namespace fs = std::filesystem;

namespace {

bool isItemFile(std::string_view relativePath, std::size_t contentDepth) {
    if (!relativePath.ends_with(".md"))
        return false;
    std::size_t start = 0;
    for (std::size_t depth = 0; depth < contentDepth; ++depth) {
        const std::size_t slash = relativePath.find('/', start);
        if (slash == std::string_view::npos)
            return false;
        start = slash + 1;
    }
    return relativePath.substr(start).starts_with("content/");
}

// Whether the file at an item's place is a copy of a later version of the
// item the incoming file is a copy of: the download wrote the newer version
// there after a move stopped halfway, and the member has edited it since. The
// older copy still coming holds nothing that copy has not moved past.
bool namesALaterVersion(const fs::path& there, const fs::path& source,
                        const std::string& relative) {
    try {
        const fs::path incoming = platform::safeJoinRelative(source, relative);
        platform::refuseLinksOnTheWay(source, incoming);
        const ItemFileSnapshot atPlace = ItemFileSnapshot::take(there, true);
        const ItemFileSnapshot coming = ItemFileSnapshot::take(incoming, true);
        return atPlace.edit && coming.edit && atPlace.edit->id == coming.edit->id &&
               atPlace.edit->version > coming.edit->version;
    } catch (const std::exception&) {
        return false;  // unreadable, or more than an item file may hold
    }
}

}  // namespace

WrittenForItem writtenForStoredItems(LocalStoreProtocol& store, const platform::Uuid& orgId) {
    struct Stored {
        std::map<platform::Uuid, ContentItem> rows;
        std::map<platform::Uuid, std::string> bases;
    };
    auto stored = std::make_shared<std::optional<Stored>>();
    return [&store, orgId, stored](const fs::path& file) {
        ItemFileSnapshot seen;
        try {
            seen = ItemFileSnapshot::take(file, true);
        } catch (const std::exception&) {
            return false;  // unreadable, or more than an item file may hold
        }
        if (!seen.isRegular() || !seen.heldId)
            return false;
        if (!*stored) {
            Stored read;
            for (ContentItem& row : store.fetchContentItems(orgId))
                read.rows.emplace(row.id, std::move(row));
            for (FileBase& base : store.fetchFileBases(orgId))
                read.bases.emplace(base.id, std::move(base.hash));
            *stored = std::move(read);
        }
        auto row = (*stored)->rows.find(*seen.heldId);
        if (row == (*stored)->rows.end())
            return false;
        auto base = (*stored)->bases.find(*seen.heldId);
        return !holdsUnsentEdit(seen.hash, row->second,
                                base == (*stored)->bases.end()
                                    ? std::nullopt
                                    : std::optional<std::string>(base->second));
    };
}

std::vector<platform::KeptApart> setAsideFilesAtItemPlaces(
    const fs::path& source, const fs::path& destination, std::size_t contentDepth,
    const WrittenForItem& writtenForItem, const fs::path& quarantine,
    const platform::KeptApartName& conflictName, const std::function<void(std::string_view)>& log) {
    std::vector<platform::KeptApart> setAside;
    std::error_code error;
    if (fs::symlink_status(destination, error).type() != fs::file_type::directory)
        return setAside;
    std::vector<std::string> itemFiles;
    platform::walkFolder(source, [&](const platform::WalkEntry& entry) {
        if (entry.type == fs::file_type::regular && isItemFile(entry.relativePath, contentDepth))
            itemFiles.emplace_back(entry.relativePath);
        return platform::WalkStep::next;
    });
    for (const std::string& relative : itemFiles) {
        fs::path taken;
        try {
            taken = platform::safeJoinRelative(destination, relative);
            platform::refuseLinksOnTheWay(destination, taken);
        } catch (const std::exception& e) {
            if (log)
                log("could not look at " + (destination / relative).string() + ": " + e.what());
            continue;
        }
        const fs::file_type type = fs::symlink_status(taken, error).type();
        if (type == fs::file_type::not_found || type == fs::file_type::directory)
            continue;
        // Asked outside the try: a store that cannot answer stops the move,
        // which the next call takes up, rather than keep both files.
        const bool keepsItsPlace =
            type == fs::file_type::regular && ((writtenForItem && writtenForItem(taken)) ||
                                               namesALaterVersion(taken, source, relative));
        fs::path aside = taken;
        try {
            if (keepsItsPlace) {
                aside = platform::safeJoinRelative(source, relative);
                platform::refuseLinksOnTheWay(source, aside);
            }
            // Never through a link: the file would leave the workspace.
            if (platform::existsNoFollow(quarantine) &&
                fs::symlink_status(quarantine).type() != fs::file_type::directory)
                throw fs::filesystem_error("the quarantine is no folder", quarantine,
                                           std::make_error_code(std::errc::not_a_directory));
            fs::create_directories(quarantine);
            const std::string name = aside.filename().string();
            setAside.push_back({aside, quarantine / platform::moveUnderFreeName(
                                                        aside, quarantine, [&](int attempt) {
                                                            return conflictName(name, attempt);
                                                        })});
        } catch (const std::exception& e) {
            if (log)
                log("could not keep " + aside.string() +
                    " as a conflict copy, kept beside: " + e.what());
        }
    }
    return setAside;
}

}  // namespace tessaline::core
