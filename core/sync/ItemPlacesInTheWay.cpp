#include "core/sync/ItemPlacesInTheWay.h"

#include <string>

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

}  // namespace

std::vector<platform::KeptApart> setAsideFilesAtItemPlaces(
    const fs::path& source, const fs::path& destination, std::size_t contentDepth,
    const fs::path& quarantine, const platform::KeptApartName& conflictName,
    const std::function<void(std::string_view)>& log) {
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
        try {
            const fs::path taken = platform::safeJoinRelative(destination, relative);
            platform::refuseLinksOnTheWay(destination, taken);
            const fs::file_type type = fs::symlink_status(taken, error).type();
            if (type == fs::file_type::not_found || type == fs::file_type::directory)
                continue;
            // Never through a link: the file would leave the workspace.
            if (platform::existsNoFollow(quarantine) &&
                fs::symlink_status(quarantine).type() != fs::file_type::directory)
                throw fs::filesystem_error("the quarantine is no folder", quarantine,
                                           std::make_error_code(std::errc::not_a_directory));
            fs::create_directories(quarantine);
            const std::string name = taken.filename().string();
            setAside.push_back({taken, quarantine / platform::moveUnderFreeName(
                                                        taken, quarantine, [&](int attempt) {
                                                            return conflictName(name, attempt);
                                                        })});
        } catch (const std::exception& e) {
            if (log)
                log("could not keep " + (destination / relative).string() +
                    " as a conflict copy, kept beside: " + e.what());
        }
    }
    return setAside;
}

}  // namespace tessaline::core
