#pragma once

// A recursive watch of one folder tree over inotify. From construction on it
// delivers, from a thread of its own, batches of (absolute path, flag word) for
// the entries below the folder. The flags a path collects during one latency
// window are ORed and the path is named once per batch, in order of its first
// event.
//
// The kernel watches folders, not trees, and may drop events; a snapshot of
// the files below the root (inode, size, modification time) lets a re-walk
// report what a dropped queue, a vanished watch or a refused watch hid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tessaline::platform {

// The bits of a flag word.
namespace WatchFlags {
inline constexpr std::uint32_t created = 0x100;
inline constexpr std::uint32_t removed = 0x200;
inline constexpr std::uint32_t renamed = 0x800;
inline constexpr std::uint32_t modified = 0x1000;
// The entry is (or, when removed, was) a regular file: never a folder or link.
inline constexpr std::uint32_t isFile = 0x10000;
}  // namespace WatchFlags

struct WatchEvent {
    std::string path;
    std::uint32_t flags = 0;

    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// The tree cannot be watched: the root is not a folder, cannot be read, or the
// kernel refuses the watches (code ENOSPC when the per-user limit is reached).
class FolderWatchError : public std::system_error {
  public:
    using std::system_error::system_error;
};

struct FolderWatchOptions {
    // How long the flags of one path are collected before a batch goes out.
    std::chrono::milliseconds latency{300};
    // How often folders whose watch the kernel refused are walked again.
    std::chrono::milliseconds refusedRetry{1000};
};

class FolderWatch {
  public:
    using Handler = std::function<void(std::vector<WatchEvent>)>;

    // Watches every folder below `root` (links are never followed) and snapshots
    // its files; then starts the thread that calls `handler`. A root that does
    // not exist yet is awaited from its nearest existing parent and taken up
    // when it appears, as is a root removed later. Paths in events are the root
    // text with repeated and trailing "/" dropped, "/" and the relative path.
    // Throws FolderWatchError.
    FolderWatch(std::string root, Handler handler, FolderWatchOptions options = {});
    // Stops and joins the thread; no handler call begins afterwards.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The root as event paths begin with it.
    const std::string& root() const;
    // The same for a root not watched yet: absolute, repeated and trailing "/"
    // dropped, links left as they are.
    static std::string rootText(const std::string& root);

    // For tests: while held, the thread leaves the kernel's queue unread, so
    // events pile up there as they would behind a busy reader.
    void holdReading(bool hold);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaline::platform
