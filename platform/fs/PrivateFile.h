#pragma once

// The files the program keeps for the member alone (its log, its store, a
// token) lie in the workspace, where anything that may write there (an agent)
// could have put a link to a file elsewhere, a second name of such a file, a
// folder or a pipe, or where another local user's file may stand. Such an
// entry is never written, narrowed or read.

#include <sys/stat.h>

#include <optional>
#include <string>

namespace tessaline::platform {

// Why the entry whose lstat(2) or fstat(2) status is given must not be used as
// a private file ("is a symbolic link", "is not a regular file", "belongs to
// another user", "has another name (a hard link)"); nothing when it may.
std::optional<std::string> privateFileProblem(const struct stat& status);

}  // namespace tessaline::platform
