#pragma once

// Moving a whole folder to a place that may already hold a folder of that
// name, for a folder whose name follows something that changed (an
// organisation's slug, a space's name). A member's file is never replaced and
// never deleted on the way, and a move stopped halfway is finished by the
// same call.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// The name to give an incoming entry whose name `taken` is taken at the
// destination; `attempt` counts 1, 2, ... while the names given are taken too.
// Each name must be a plain path segment.
using KeptApartName = std::function<std::string(std::string_view taken, int attempt)>;

// "notes.md" -> "notes_conflict.md", then "notes_conflict-2.md", ...: the
// extension stays, so the copy still opens as what it was. A name that would
// pass 255 bytes loses the end of its stem (whole characters) instead, so a
// file with a name as long as the program gives can still be kept apart; an
// extension too long to keep beside the marker is cut as part of the stem.
std::string conflictCopyName(std::string_view taken, int attempt);
// The same names with a time stamp: "notes_conflict_<stamp>.md", then
// "notes_conflict_<stamp>-2.md", ...; the stamp's ':' (an ISO 8601 time)
// become '-', which every file system and tool takes in a name.
KeptApartName stampedConflictCopyNames(std::string stamp);

// An entry of the source that went to a name of its own because its name was
// taken at the destination.
struct KeptApart {
    std::filesystem::path from;  // where it was
    std::filesystem::path to;    // where it is now
};

// An entry of the source that could not be moved: it stays where it was.
struct LeftBehind {
    std::filesystem::path path;
    std::string reason;
};

struct FolderMergeResult {
    std::vector<KeptApart> keptApart;
    std::vector<LeftBehind> leftBehind;
};

// Moves the folder `from` to `to`. When nothing is at `to`, that is one
// never-replacing rename. When a folder is there, every entry of `from` is
// moved into it, and sub-folders present on both sides are merged the same
// way; an entry whose name is taken otherwise (a file, a link, a folder
// against a file) moves to the name `keptApartName` gives, and is reported.
// Nothing is replaced, followed through a link or copied: an entry is renamed
// as it is, a link stays a link, and a move across file systems fails (EXDEV).
// Nothing is deleted but the folders of `from` it emptied. Stopped at any
// point, calling it again with the same arguments finishes the move; what
// moved stays where it went.
// An entry that cannot be moved (no free name, a folder that cannot be
// read, any failure of its rename) stays in `from`, and so do the folders
// holding it, and is reported; the rest moves all the same, so that one such
// entry does not hold back every other. Throws std::filesystem::filesystem_error
// when nothing can be merged (`from` missing or no folder, `to` not a folder,
// a link to one included, or inside `from`, `from` unreadable) and when a
// folder of `from` that left nothing behind is not empty at the end (an
// entry made meanwhile, which the next call moves); what moved stays moved.
// Whatever the name generator throws, an unsafe name included, goes through.
FolderMergeResult moveFolderMerging(const std::filesystem::path& from,
                                    const std::filesystem::path& to,
                                    const KeptApartName& keptApartName = conflictCopyName);

}  // namespace tessaline::platform
