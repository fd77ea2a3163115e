#pragma once

// A process killed between writing an AtomicFile's temporary file and its
// rename leaves that file behind; nothing else would ever remove it. Only
// AtomicFile gives these names: a file moved off its place to have its bytes
// judged goes straight to the quarantine under a name of its own, never
// under one of these, so the sweep cannot take it.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace tessaline::platform {

// Whether a file name is one AtomicFile gives its temporary files:
// ".tessaline-tmp", or ".tessaline-tmp-" and 16 lower-case hex digits.
bool isAtomicFileTemporaryName(std::string_view name);

// Removes every regular file below `root` (hidden folders included, links
// never followed) whose name is an AtomicFile temporary name and that was
// last modified at least `minimumAge` ago; a younger one may belong to a
// write in flight (an agent's, in another process). Touches nothing else.
// Returns the removed paths. Entries that cannot be read or removed are
// passed over; a root that cannot be opened removes nothing.
std::vector<std::filesystem::path> removeStaleTemporaryFiles(
    const std::filesystem::path& root, std::chrono::seconds minimumAge = std::chrono::minutes(10));

}  // namespace tessaline::platform
