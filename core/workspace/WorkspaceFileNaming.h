#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/LocalAttachment.h"
#include "core/model/Space.h"
#include "core/workspace/ContainerResolver.h"

namespace tessaline::core {

// The one rule that gives every item its path below the workspace root:
//   <spaceType>s/<slug of space name>/content/<typeKey>s/<container>/<contentId>[-<slug>].md
//
// Every part of it comes from the cloud or from a file, so each operation that
// forms a path checks the names it uses and throws platform::UnsafePathError
// (a std::filesystem::filesystem_error) when one cannot be a folder or file
// name: empty, ".", "..", holding "/" or NUL. Such an item is an error for that
// item only; callers report it and go on with the others. An empty container
// (an item whose status is the empty text) is no folder: the file lies
// directly in its type folder.
//
// Linux file systems refuse names longer than 255 bytes, so the names formed
// from cloud text are shortened, by whole characters, to fit: the slug part
// of an item file name, the space folder, an attachment's file name. What
// identifies the file (content id, extension) is kept, so a name stays unique
// and the same on every sync.
struct WorkspaceFileNaming {
    static constexpr std::size_t kMaxNameBytes = 255;
    // An item file is quarantined beside a note named after it, whose suffix
    // ".quarantine.md" is 11 bytes longer than ".md"; both names must fit.
    static constexpr std::size_t kMaxItemFileNameBytes = kMaxNameBytes - 11;
    // Room for the ".stub" placeholder named after the attachment.
    static constexpr std::size_t kMaxAttachmentNameBytes = kMaxNameBytes - 5;

    ContainerResolver containerResolver;

    // Lower-cased; letters and numbers of any script kept; every run of other
    // characters becomes one "-"; "-" trimmed at both ends. Never fails.
    static std::string slug(std::string_view text);

    // The last segment of a space's folder when the space is named alone: the
    // slug of its name (at most kMaxNameBytes), or, for a name without a
    // letter or digit, its type and the first eight digits of its id
    // ("unit-1a2b3c4d").
    static std::string spaceFolderName(const Space& space);

    // Gives every one of an organisation's spaces a folder of its own
    // (Space::folder). A space already carrying one was named among these
    // before and keeps it. A space with a record (`recorded`: the folders the
    // store keeps, also of spaces no longer listed) whose name still gives
    // the folder it gave then keeps the recorded folder. The others are named
    // as their files under `root` show it, never taking a folder held by
    // another: spaces of one type whose names give one folder name ("Design"
    // and "design") share it no more. A space whose folder with its id suffix
    // ("design-1a2b3c4d") is there keeps it. Of the others, one keeps the
    // plain name, unless another holds it: the one whose items that folder
    // already holds, else the one with the smallest id; the rest are given the
    // suffix (the whole id where another space's name reads like that). So
    // every run and process that looks at the same records and folders names
    // the spaces alike, and a recorded folder never changes hands. A space
    // whose type cannot be a folder is left as it is; its paths fail as
    // before.
    static void nameSpaceFolders(std::vector<Space>& spaces, const std::filesystem::path& root,
                                 const std::vector<SpaceFolderRecord>& recorded = {});

    // "units/platform-team": space type + "s", then the space's folder as
    // nameSpaceFolders gave it, else spaceFolderName.
    static std::string spaceFolder(const Space& space);
    static std::string contentDirectory(const Space& space);
    static std::string typeDirectory(std::string_view typeKey, const Space& space);
    // contentId, then "-" + slug when the slug is present and not empty, then
    // ".md"; the slug is shortened so the name has at most
    // kMaxItemFileNameBytes (and left out when none of it fits).
    static std::string fileName(const ContentItem& item);
    // The attachment's file name in its item's attachment folder: its own name
    // when it has at most kMaxAttachmentNameBytes, else the start of its stem,
    // "-", the attachment's id and its extension, in that many bytes.
    static std::string attachmentFileName(const LocalAttachment& attachment);
    // Whether `path` is an attachments folder of the workspace at `root`
    // (<space folder>/content/<type folder>/attachments) or lies in one.
    // What lies there is whatever the cloud or the member put beside an item,
    // never an item itself, whatever its name or front matter.
    static bool inAttachmentsFolder(const std::filesystem::path& root,
                                    const std::filesystem::path& path);
    // The item file's path relative to the root, segments joined with "/".
    static std::string relativePath(const ContentItem& item, const Space& space);
    // root joined with the relative path, checked to lie below the root.
    static std::filesystem::path fileURL(const ContentItem& item, const Space& space,
                                         const std::filesystem::path& root);

    // The same path with its segments checked but the disk not looked at: a
    // plan's idea of the place, checked for links when the place is touched.
    static std::filesystem::path placeOf(const ContentItem& item, const Space& space,
                                         const std::filesystem::path& root);

    // The checked segments the texts above are made of.
    static std::vector<std::string> spaceFolderSegments(const Space& space);
    static std::vector<std::string> relativeSegments(const ContentItem& item, const Space& space);
    // The container's folder below the type folder: none for the empty
    // container, else the container itself, checked.
    static std::vector<std::string> containerSegments(std::string container);
};

}  // namespace tessaline::core
