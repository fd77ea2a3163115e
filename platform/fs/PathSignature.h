#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace tessaline::platform {

// What lstat(2) says of a path: a save by an editor, in place or by rename,
// changes at least one of these.
struct PathSignature {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    friend bool operator==(const PathSignature&, const PathSignature&) = default;
};

// Whether `now` is the file `before` was, at most renamed or moved within its
// file system since: a rename sets the change time of what it moves, and
// keeps the rest. A save changes at least one of the others.
bool isSameFileMoved(const PathSignature& before, const PathSignature& now);

// The signature of the path itself, not of what a link at it points to; not
// present when nothing is there or it cannot be looked at.
PathSignature signatureOf(const std::filesystem::path& path);

}  // namespace tessaline::platform
