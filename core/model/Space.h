#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Coding.h"

namespace tessaline::core {

// One space of the organisation that the signed-in member can see, with the
// member's permission in it.
struct Space {
    std::string spaceType;
    platform::Uuid spaceId;
    std::string spaceName;
    std::string permission;
    std::optional<std::string> slug;
    std::optional<std::string> scopeCode;
    std::optional<bool> isRoot;
    // The last segment of the space's folder, as given among its
    // organisation's spaces (WorkspaceFileNaming::nameSpaceFolders); absent,
    // the space is named by itself alone. Never sent; the store keeps it
    // apart, as a SpaceFolderRecord.
    std::optional<std::string> folder;

    const platform::Uuid& id() const { return spaceId; }

    static Space decode(const platform::ObjectReader& reader);
    static Space fromJson(const platform::Json& json,
                          const platform::DateCoding& dates = platform::DateCoding::standard());
    void encode(platform::ObjectWriter& writer) const;
    platform::Json toJson(
        const platform::DateCoding& dates = platform::DateCoding::standard()) const;
};

// The folder a space was given, as the store keeps it: the space's folder is
// its own for good, whatever other spaces come, go or are renamed, as long as
// its own name gives the folder it gave then (`spaceName`, the name the space
// had when the folder was given). The record outlives the space's row, so a
// space that goes and comes back finds its folder still its own.
//
// A folder that changed (the space was renamed, or its type changed) is moved
// whole to the new one; `movingFrom` names the old one ("units/research")
// until the move is done, so that a move stopped halfway is finished from the
// store and the disk.
struct SpaceFolderRecord {
    std::string spaceType;
    platform::Uuid spaceId;
    std::string spaceName;
    std::string folder;
    std::optional<std::string> movingFrom;

    friend bool operator==(const SpaceFolderRecord&, const SpaceFolderRecord&) = default;
};

}  // namespace tessaline::core
