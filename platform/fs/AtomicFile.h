#pragma once

// The one way the program writes a file that readers must see whole or not
// at all. Bytes go to a hidden temporary file beside the target (same folder,
// so the final rename never crosses a file system) and reach the target's name
// only at commit.
//
// Durability rule: Durability::atomic (item files, stubs, notes: the cloud can
// restore them) guarantees old-or-new, never a mix; Durability::flushed
// (downloads, anything only this machine holds) also flushes the file before
// the rename and the folder after it, so a committed file survives power loss.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/Files.h"

namespace tessaline::platform {

class AtomicFile {
  public:
    // Creates the temporary file (0666 less the umask) in the target's folder,
    // which must exist. Throws std::filesystem::filesystem_error.
    explicit AtomicFile(const std::filesystem::path& target,
                        Durability durability = Durability::atomic);
    // Removes the temporary file unless committed.
    ~AtomicFile();

    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes; throws on a short or failed write.
    void write(std::string_view bytes);
    // For writers that stream (for example a download): the temporary file.
    int descriptor() const { return fd_.get(); }

    // Moves the temporary file to the target, replacing what is there.
    void commit();
    // Moves it to the target only when nothing is there; throws
    // filesystem_error with errc::file_exists otherwise (the temporary file is
    // then removed and the existing target untouched).
    void commitWithoutReplacing();

    // As commit, and hands back the bytes of the regular file it replaced
    // (nothing when there was none). The old file leaves the target's name in
    // the same step as the new one takes it, so bytes somebody saved after the
    // caller last looked are handed back, never silently lost. A link at the
    // target is replaced itself, never followed, and hands back nothing. A
    // file holding more than maxReplacedBytes cannot be handed back: it keeps
    // the target's name, and FileTooLargeError is thrown.
    std::optional<std::string> commitReturningReplaced(std::size_t maxReplacedBytes);

    // As commit, only while the target is a regular file holding exactly
    // `expected`; false, with the target as it was and the temporary file
    // removed, otherwise (also when nothing is there). The new file takes the
    // name in one step and the file it took it from is read after that step,
    // so a save landing at any moment before it puts the saved file back under
    // its name. Without the exchange of names the target is read just before
    // an ordinary rename.
    bool commitIfHolding(std::string_view expected);

  private:
    void prepareCommit();

    // Texts, not paths: item files are written by the thousand, and a path
    // splits its text into a list of components that nothing here reads.
    std::string target_;
    std::string temporary_;
    Durability durability_;
    FileDescriptor fd_;
    bool done_ = false;
};

// Writes the bytes as the new file `name` in the folder open at `folder`,
// as an AtomicFile committed without replacing does (errc::file_exists when
// the name is taken, no temporary file left on any failure). Through the
// descriptor, the file lands in that folder wherever it has moved since it
// was opened.
void writeNewFileAt(int folder, const std::string& name, std::string_view bytes);

// Tests stand in a file system that cannot exchange two names.
void refuseExchangeForTesting(bool refuse);

}  // namespace tessaline::platform
