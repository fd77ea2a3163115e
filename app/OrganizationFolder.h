#pragma once

// The organisation's folder in the workspace is given once and recorded in
// the store. When the name the cloud gives the organisation (its slug, or its
// name) changes, the whole folder moves to the new name before anything is
// written there, and the paths the store keeps follow it: every item keeps
// one file, and the member's unsent edits move along to be found and
// uploaded. The move is recorded before it begins, so a start after a kill
// finishes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/model/Organization.h"
#include "core/store/LocalStoreProtocol.h"
#include "platform/fs/FolderMerge.h"
#include "platform/log/Log.h"
#include "platform/time/Instant.h"

namespace tessaline::app {

class OrganizationFolder {
  public:
    // `workspace` holds the organisation folders; `now` stamps the names of
    // files a merge keeps apart; `beforeMove` (when given) is called before
    // anything moves, so that no watcher takes the program's own move for
    // the member's edits; `announceConflicts` (when given) is called with the
    // number of the member's files the move set aside as conflict copies.
    OrganizationFolder(core::LocalStoreProtocol& store, std::filesystem::path workspace,
                       platform::Logger log, std::function<platform::Instant()> now,
                       std::function<void()> beforeMove = nullptr,
                       std::function<void(std::int64_t count)> announceConflicts = nullptr);

    // The organisation's folder, a name in the workspace, once a move left
    // unfinished and a move to the organisation's current name are done.
    // An organisation without a record keeps the folder of its current name,
    // which is recorded. The folder stays where it is when the new name is
    // another organisation's recorded folder, or when the new name or the
    // folder itself is something other than a folder (a link, a file). A file
    // of the folder that cannot be moved stays in the former folder, logged,
    // and the move is done all the same. Throws when the store or the move
    // as a whole fails; what moved stays moved and the next call goes on
    // from there.
    std::string settle(const core::Organization& organization);

  private:
    // Moves what is left in the record's former folder into its folder and
    // makes the store's paths follow.
    void finishMove(const core::OrganizationFolderRecord& record);
    // Of two files at an item's place in the two folders, one is set aside
    // into the new folder's quarantine (core::setAsideFilesAtItemPlaces);
    // the member's files among them are announced.
    void setAsideFilesAtItemPlaces(const std::filesystem::path& from,
                                   const std::filesystem::path& to,
                                   const platform::KeptApartName& conflictName,
                                   const platform::Uuid& orgId);

    core::LocalStoreProtocol& store_;
    std::filesystem::path workspace_;
    platform::Logger log_;
    std::function<platform::Instant()> now_;
    std::function<void()> beforeMove_;
    std::function<void(std::int64_t count)> announceConflicts_;
};

}  // namespace tessaline::app
