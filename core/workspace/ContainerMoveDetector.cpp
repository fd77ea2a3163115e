/*
 * Decides from two path strings alone whether a file went from one status folder to another of the
 * same type. Both paths are split into components and compared from the end: file name, type
 * folder, then container, so the folders above may differ. A failed check gives an empty result.
 * Last, the type folder is turned into a type key and ContainerResolver says whether that type is
 * status-based.
 */
#include "core/workspace/ContainerMoveDetector.h"

#include <vector>

#include "platform/text/Unicode.h"
#include "platform/text/Utf8.h"

namespace tessaline::core {

namespace {

// Components as a file path splits: the root "/" first, empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into the given path, so its text must outlive them.
    std::vector<std::string_view> parts;
    if (path.starts_with('/')) {
        parts.push_back("/");
    }
    size_t start = 0;
    // "/w//tasks" gives "/", "w" and "tasks". A trailing slash leaves start equal to the size,
    // where the search finds nothing and the loop ends.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

// Without its last user-perceived character (a letter with its combining
// marks counts as one).
std::string dropLastCharacter(std::string_view text) {
    size_t lastStart = 0;
    size_t at = 0;
    platform::forEachCharacter(text, platform::BrokenBytes::alone, [&](std::string_view character) {
        lastStart = at;
        at += character.size();
        return true;
    });
    // For "tasks" the last character starts at 4, which leaves "task". Empty text stays empty.
    return std::string(text.substr(0, lastStart));
}

}  // namespace

std::string toString(FileEventType type) {
    switch (type) {
        case FileEventType::created:
            return "created";
        case FileEventType::modified:
            return "modified";
        case FileEventType::deleted:
            return "deleted";
        case FileEventType::moved:
            return "moved";
    }
    return "";
}

std::optional<FileEventType> fileEventTypeFromString(std::string_view text) {
    for (auto type : {FileEventType::created, FileEventType::modified, FileEventType::deleted,
                      FileEventType::moved}) {
        // Comparing with toString keeps one spelling for both directions, and case matters.
        if (toString(type) == text) {
            return type;
        }
    }
    return std::nullopt;
}

std::optional<ContainerMoveEvent> ContainerMoveDetector::detectMove(std::string_view oldPath,
                                                                    std::string_view newPath) {
    auto before = components(oldPath);
    auto after = components(newPath);
    // Canonical equality accepts an accented letter stored composed in one path and decomposed in
    // the other.
    if (before.empty() || after.empty() ||
        !platform::canonicallyEqual(before.back(), after.back())) {
        return std::nullopt;
    }
    std::string_view filename = after.back();
    if (!filename.ends_with(".md") || before.size() < 3 || after.size() < 3) {
        return std::nullopt;
    }
    std::string_view typeFolder = after[after.size() - 3];
    if (!platform::canonicallyEqual(before[before.size() - 3], typeFolder)) {
        return std::nullopt;
    }
    std::string_view oldContainer = before[before.size() - 2];
    std::string_view newContainer = after[after.size() - 2];
    if (platform::canonicallyEqual(oldContainer, newContainer)) {
        return std::nullopt;
    }
    std::string typeKey = dropLastCharacter(typeFolder);
    if (!ContainerResolver::isStatusBased(typeKey)) {
        return std::nullopt;
    }
    // The file name keeps the new path's spelling, and the views are copied into strings the event
    // owns.
    return ContainerMoveEvent{std::string(filename), typeKey, std::string(oldContainer),
                              std::string(newContainer), std::string(newPath)};
}

}  // namespace tessaline::core
