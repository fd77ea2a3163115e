#pragma once

// The files the program keeps for the member alone (its log, its store, a
// token) lie in the workspace, where anything that may write there (an agent)
// could have put a link to a file elsewhere, a second name of such a file, a
// folder or a pipe, or where another local user's file may stand. Such an
// entry is never written, narrowed or read.
//
// Some file systems report every entry under one owner of their own (a share
// that maps user ids, a FAT or CIFS mount with another uid=): there the folder
// the program writes in reports that owner as well as every file it makes. So
// a file is also the member's when its owner is the one its own folder
// reports. Another local user can put a file of theirs only in a folder they
// may write in: one they own is theirs to empty and fill anyway, and one of
// the member's still refuses their file.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tessaline::platform {

// Whether an entry reported as owned by `owner`, in the folder whose status
// is given, counts as the member's: the member's own (euid), or the owner
// that folder itself reports.
bool isAcceptedOwner(uid_t owner, const struct stat& folder);

// Why the entry whose lstat(2) or fstat(2) status is given, in the folder
// whose status is given (one the program writes in itself), must not be used
// as a private file ("is a symbolic link", "is not a regular file", "belongs
// to another user", "has another name (a hard link)"); nothing when it may.
std::optional<std::string> privateFileProblem(const struct stat& file, const struct stat& folder);

// The owner the file system reports for a file the program makes in `folder`
// now, when that owner is not accepted there: every file made there is then
// refused, so one found there refused is no fault of its own. Nothing when a
// new file is accepted, or when none can be made (nothing is known then). The
// file is removed at once.
std::optional<uid_t> refusedOwnerOfNewFiles(const std::filesystem::path& folder);

}  // namespace tessaline::platform
