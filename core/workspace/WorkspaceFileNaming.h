#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ContentItem.h"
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
// item only; callers report it and go on with the others.
struct WorkspaceFileNaming {
    ContainerResolver containerResolver;

    // Lower-cased; letters and numbers of any script kept; every run of other
    // characters becomes one "-"; "-" trimmed at both ends. Never fails.
    static std::string slug(std::string_view text);

    // "units/platform-team": space type + "s", then the slug of the space name.
    static std::string spaceFolder(const Space& space);
    static std::string contentDirectory(const Space& space);
    static std::string typeDirectory(std::string_view typeKey, const Space& space);
    // contentId, then "-" + slug when the slug is present and not empty, then ".md".
    static std::string fileName(const ContentItem& item);
    // The item file's path relative to the root, segments joined with "/".
    static std::string relativePath(const ContentItem& item, const Space& space);
    // root joined with the relative path, checked to lie below the root.
    static std::filesystem::path fileURL(const ContentItem& item, const Space& space,
                                         const std::filesystem::path& root);

    // The checked segments the texts above are made of.
    static std::vector<std::string> spaceFolderSegments(const Space& space);
    static std::vector<std::string> relativeSegments(const ContentItem& item, const Space& space);
};

}  // namespace tessaline::core
