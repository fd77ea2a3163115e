#include "core/sync/ItemPlacesInTheWay.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// The versions the two files at an item's place name, when both are copies
// of one item; none when either is unreadable, holds more than an item file
// may or names no item or another.
struct Versions {
    std::int64_t there;
    std::int64_t coming;
};

std::optional<Versions> versionsOfOneItem(const fs::path& there, const fs::path& incoming) {
    try {
        const ItemFileSnapshot atPlace = ItemFileSnapshot::take(there, true);
        const ItemFileSnapshot coming = ItemFileSnapshot::take(incoming, true);
        if (!atPlace.edit || !coming.edit || atPlace.edit->id != coming.edit->id)
            return std::nullopt;
        return Versions{atPlace.edit->version, coming.edit->version};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the regular file at an item's place keeps it against the incoming
// one. The member's file wins over the program's copy of the same or an older
// version, whichever side each is on: set aside, the edit would go unsent and
// its mark be cleared by the copy that took the place. In the new folder only
// a file the store marks is known for an edit: an unmarked one is a copy an
// earlier name left there. A newer version the program wrote holds what the
// member's older copy has not seen, and wins.
bool keepsItsPlace(bool thereWritten, bool comingWritten, bool thereMarked,
                   const std::optional<Versions>& versions) {
    if (thereWritten && !comingWritten)
        return !versions || versions->there > versions->coming;
    if (comingWritten && !thereWritten)
        return thereMarked && versions && versions->there >= versions->coming;
    if (thereWritten)
        return true;
    // Two files of the member's: one of a later version there is the older
    // copy's edited successor.
    return versions && versions->there > versions->coming;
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

MarkedSaved markedInStore(LocalStoreProtocol& store) {
    auto marked = std::make_shared<std::optional<std::set<std::string>>>();
    return [&store, marked](const fs::path& file) {
        if (!*marked) {
            std::set<std::string> read;
            for (const DirtyFile& entry : store.fetchDirtyFiles())
                read.insert(entry.path);
            *marked = std::move(read);
        }
        return (*marked)->contains(file.string());
    };
}

std::vector<SetAsideFile> setAsideFilesAtItemPlaces(
    const fs::path& source, const fs::path& destination, std::size_t contentDepth,
    const WrittenForItem& writtenForItem, const MarkedSaved& marked, const fs::path& quarantine,
    const platform::KeptApartName& conflictName, const std::function<void(std::string_view)>& log) {
    std::vector<SetAsideFile> setAside;
    std::error_code error;
    if (fs::symlink_status(destination, error).type() != fs::file_type::directory)
        return setAside;
    std::vector<std::string> itemFiles;
    platform::walkFolder(source, [&](const platform::WalkEntry& entry) {
        if (entry.type == fs::file_type::regular && isItemFile(entry.relativePath, contentDepth))
            itemFiles.emplace_back(entry.relativePath);
        return platform::WalkStep::next;
    });
    auto written = [&](const fs::path& file) { return writtenForItem && writtenForItem(file); };
    for (const std::string& relative : itemFiles) {
        fs::path taken;
        fs::path incoming;
        try {
            taken = platform::safeJoinRelative(destination, relative);
            platform::refuseLinksOnTheWay(destination, taken);
            incoming = platform::safeJoinRelative(source, relative);
            platform::refuseLinksOnTheWay(source, incoming);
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
        const bool thereWritten = type == fs::file_type::regular && written(taken);
        const bool comingWritten = written(incoming);
        const bool keepsThere = type == fs::file_type::regular &&
                                keepsItsPlace(thereWritten, comingWritten, marked && marked(taken),
                                              versionsOfOneItem(taken, incoming));
        const fs::path aside = keepsThere ? incoming : taken;
        const bool asideWritten = keepsThere ? comingWritten : thereWritten;
        try {
            // Never through a link: the file would leave the workspace.
            if (platform::existsNoFollow(quarantine) &&
                fs::symlink_status(quarantine).type() != fs::file_type::directory)
                throw fs::filesystem_error("the quarantine is no folder", quarantine,
                                           std::make_error_code(std::errc::not_a_directory));
            fs::create_directories(quarantine);
            const std::string name = aside.filename().string();
            setAside.push_back(
                {aside,
                 quarantine / platform::moveUnderFreeName(
                                  aside, quarantine,
                                  [&](int attempt) { return conflictName(name, attempt); }),
                 !asideWritten});
        } catch (const std::exception& e) {
            if (log)
                log("could not keep " + aside.string() +
                    " as a conflict copy, kept beside: " + e.what());
        }
    }
    return setAside;
}

}  // namespace tessaline::core
