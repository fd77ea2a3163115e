#pragma once

// File operations the workspace relies on, over POSIX calls so that their
// guarantees (atomic replace, never-replacing move) are explicit. Failures are
// thrown as std::filesystem::filesystem_error carrying the errno and the paths.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform {

enum class Durability {
    // Readers see the old or the new file, never a mix; after a power loss the
    // new file may still be lost or empty. For text the cloud can restore.
    atomic,
    // Also flushes the data and the folder entry before returning, so the new
    // file survives a power loss once this returns.
    flushed,
};

// The whole of an AtomicFile (platform/fs/AtomicFile.h) in one call: writes
// the bytes beside the target and replaces it. The folder must exist. On
// failure the temporary file is removed and the target is left as it was.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         Durability durability = Durability::atomic);

// As writeFileAtomically, and hands back the bytes of the regular file it
// replaced, which may hold at most maxReplacedBytes
// (AtomicFile::commitReturningReplaced).
std::optional<std::string> replaceFileAtomically(const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 std::size_t maxReplacedBytes,
                                                 Durability durability = Durability::atomic);

// As writeFileAtomically, only while the target is a regular file holding
// exactly `expected` (AtomicFile::commitIfHolding): false, with the target
// as it was, when anything else is there.
bool replaceFileIfUnchanged(const std::filesystem::path& target, std::string_view expected,
                            std::string_view bytes, Durability durability = Durability::atomic);

// The whole file as bytes. A folder at the path fails (EISDIR).
std::string readWholeFile(const std::filesystem::path& path);

// The bytes of the regular file at the path, or nothing when nothing is there
// or it is not a regular file (a folder, a FIFO, a symbolic link). Other
// failures (no permission, read errors) throw.
std::optional<std::string> readRegularFile(const std::filesystem::path& path);

// As readRegularFile, for the entry `name` of the folder open at `folder`
// (a descriptor, or AT_FDCWD for a path from the working folder).
std::optional<std::string> readRegularFileAt(int folder, const char* name);

// As readRegularFileAt, reading at most the first maxBytes bytes, for
// readers that look only at the start of files however large they are.
std::optional<std::string> readRegularFileStartAt(int folder, const char* name,
                                                  std::size_t maxBytes);

// A file holds more bytes than its reader may take. Its code is
// errc::file_too_large.
class FileTooLargeError : public std::filesystem::filesystem_error {
  public:
    FileTooLargeError(const std::filesystem::path& path, std::size_t maxBytes);
    std::size_t maxBytes() const { return maxBytes_; }

  private:
    std::size_t maxBytes_;
};

// As readRegularFile and readRegularFileAt, for files that may be of any
// size: no more than maxBytes + 1 bytes are read, and a file holding more
// than maxBytes throws FileTooLargeError. The size the file reports when it
// is opened only spares the read of one plainly too large; the bytes read
// decide, as a file can grow while it is read.
std::optional<std::string> readRegularFileUpTo(const std::filesystem::path& path,
                                               std::size_t maxBytes);
std::optional<std::string> readRegularFileUpToAt(int folder, const char* name,
                                                 std::size_t maxBytes);
// As readRegularFileUpToAt, handing the bytes to `take` piece by piece as
// they are read instead of holding them; false when no regular file is
// there. A file found to hold more than maxBytes throws before its excess
// reaches `take`.
bool readRegularFileInPiecesUpToAt(int folder, const char* name, std::size_t maxBytes,
                                   const std::function<void(std::string_view)>& take);

// Renames `from` to `to` and fails with errc::file_exists when `to` exists;
// nothing is ever replaced, also when another process creates `to` meanwhile.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);
// As moveWithoutReplacing, for the entry `fromName` of the folder open at
// `fromFolder` and the name `toName` in the folder open at `toFolder` (a
// descriptor, or AT_FDCWD). Errors name the entries by their names.
void moveWithoutReplacingAt(int fromFolder, const char* fromName, int toFolder, const char* toName);
// Moves `from` into `folder` under the first of nameFor(1), nameFor(2), ...
// that is free (each a plain name, checked), never replacing anything, and
// returns that name. Fails as moveWithoutReplacing does on anything but a
// taken name.
std::string moveUnderFreeName(const std::filesystem::path& from,
                              const std::filesystem::path& folder,
                              const std::function<std::string(int attempt)>& nameFor);

// Whether anything (file, folder, dangling link) is at the path.
bool existsNoFollow(const std::filesystem::path& path);

// Whether a name is hidden: it begins with ".".
bool isHiddenName(std::string_view name);

struct DirectoryEntry {
    std::filesystem::path path;
    std::filesystem::file_type type;  // of the entry itself; links are not followed
};

// The entries of one folder whose names are not hidden, in the order the file
// system gives them. Fails when the folder cannot be read.
std::vector<DirectoryEntry> listVisible(const std::filesystem::path& folder);

// Every entry below `root` that is not hidden and does not lie below a hidden
// folder, in walk order (a folder before its contents). Links are not
// followed. A sub-folder is entered only when `descend` (if given) says so.
// A root that cannot be opened gives an empty list; sub-folders that cannot be
// read are skipped and the rest is still listed (walkFolder, for callers that
// must know what was missed).
std::vector<DirectoryEntry> walkVisible(
    const std::filesystem::path& root,
    const std::function<bool(const DirectoryEntry&)>& descend = nullptr);

}  // namespace tessaline::platform
