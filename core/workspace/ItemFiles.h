#pragma once

// How item files are read: never more than one bound, whatever lies at an
// item's place or is saved into the workspace.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaline::core {

// Item files are Markdown that people and agents write. The longest real
// ones (a long design document, a meeting log with pasted tables) hold some
// hundreds of KiB, so 4 MiB is far above any of them, while reading that
// much on every look costs a few milliseconds and a few MiB. A larger file
// is no item's text (a log, a dump, a sparse file that would fill memory):
// the sync leaves it and the agent tools pass it over.
inline constexpr std::size_t kMaxItemFileBytes = std::size_t{4} << 20;

// The bound as messages name it: "4 MiB".
std::string itemFileBoundText();

// The bytes of the regular file at the path, or nothing when none is there
// (platform::readRegularFileUpTo); a file holding more than kMaxItemFileBytes
// throws platform::FileTooLargeError.
std::optional<std::string> readItemFile(const std::filesystem::path& path);
// The same for the entry `name` of the folder open at `folder`.
std::optional<std::string> readItemFileAt(int folder, const char* name);

// SHA-256 of the item file's bytes, as platform::fileSha256Hex with the bound.
std::string itemFileHash(const std::filesystem::path& path);

}  // namespace tessaline::core
