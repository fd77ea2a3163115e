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

#include <filesystem>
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

}  // namespace tessaline::platform
