#include "platform/watch/FolderWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/fs/FileDescriptor.h"
#include "platform/io/WakeablePoll.h"

namespace tessaline::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_EXCL_UNLINK | IN_ONLYDIR;
// On the nearest existing parent of a root that is not there: its arrival, or
// the parent's own disappearance.
constexpr std::uint32_t kAwaitMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

enum class Kind : std::uint8_t { unknown, regular, other };

struct FileState {
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    Kind kind = Kind::regular;

    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState stateOf(const struct stat& info) {
    return FileState{
        .inode = info.st_ino,
        .size = info.st_size,
        .modifiedNanoseconds =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
        .kind = S_ISREG(info.st_mode) ? Kind::regular : Kind::other,
    };
}

std::string normalizedRoot(std::string root) {
    std::string out;
    out.reserve(root.size());
    for (char c : root) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out.push_back(c);
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string joined(const std::string& folder, std::string_view name) {
    if (folder.empty())
        return std::string(name);
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out.append(folder).append("/").append(name);
    return out;
}

// Keys of an ordered map at `prefix` or below it: [prefix/, prefix0) since
// '0' follows '/'. The empty prefix is the root: every key.
template <typename Map>
std::pair<typename Map::iterator, typename Map::iterator> subtree(Map& map,
                                                                  const std::string& prefix) {
    if (prefix.empty())
        return {map.begin(), map.end()};
    return {map.lower_bound(prefix + "/"), map.lower_bound(prefix + "0")};
}

bool isAtOrBelow(const std::string& path, const std::string& prefix) {
    if (prefix.empty())
        return true;
    return path == prefix ||
           (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

struct FolderWatch::Impl {
    std::string root;
    Handler handler;
    FolderWatchOptions options;

    FileDescriptor inotify;
    std::optional<WakeablePoll> wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> holding{false};
    std::thread thread;

    // Watched folders by relative path ("" is the root) and by descriptor.
    std::map<std::string, int> folderWatch;
    std::unordered_map<int, std::string> watchFolder;
    // Folders the kernel refused to watch (per-user limit); walked again
    // every refusedRetry until it accepts them.
    std::set<std::string> refused;
    // The nearest existing parent of a root that is not there, or -1, and the
    // name below it on the way to the root.
    int awaitWatch = -1;
    std::string awaitName;
    bool rootPresent = false;
    // Waiting for the root failed (a parent could not be watched); retried
    // with the refused folders.
    bool awaitFailed = false;

    // Files and links below the root, by relative path, as last reported.
    std::map<std::string, FileState> snapshot;

    struct Pending {
        std::uint32_t flags = 0;
        Kind kind = Kind::unknown;
    };
    std::vector<std::string> pendingOrder;
    std::unordered_map<std::string, Pending> pending;
    std::optional<SteadyClock::time_point> flushDue;

    struct MoveOut {
        std::string path;
        bool folder = false;
    };
    std::unordered_map<std::uint32_t, MoveOut> movesOut;
    std::optional<SteadyClock::time_point> retryDue;

    std::string absolute(const std::string& relative) const {
        if (relative.empty())
            return root;
        return root == "/" ? root + relative : root + "/" + relative;
    }

    void note(const std::string& path, std::uint32_t flags, Kind kind = Kind::unknown) {
        auto [entry, inserted] = pending.try_emplace(path);
        if (inserted)
            pendingOrder.push_back(path);
        entry->second.flags |= flags;
        if (kind != Kind::unknown)
            entry->second.kind = kind;
        if (!flushDue)
            flushDue = SteadyClock::now() + options.latency;
    }

    // What a new entry is, looked at once it is announced, so that one gone
    // again before the batch still carries the right kind.
    Kind kindOnDisk(const std::string& path) const {
        struct stat info {};
        if (::lstat(absolute(path).c_str(), &info) != 0)
            return Kind::unknown;
        return S_ISREG(info.st_mode) ? Kind::regular : Kind::other;
    }

    Kind snapshotKind(const std::string& path) const {
        auto found = snapshot.find(path);
        return found == snapshot.end() ? Kind::unknown : found->second.kind;
    }

    void forgetWatch(const std::string& folder) {
        auto found = folderWatch.find(folder);
        if (found == folderWatch.end())
            return;
        watchFolder.erase(found->second);
        folderWatch.erase(found);
    }

    // Keeps the two maps each other's inverse: a descriptor that moved to
    // another path, or a path watched anew (its folder made again), leaves
    // no stale half behind.
    void remember(const std::string& folder, int wd) {
        auto previous = watchFolder.find(wd);
        if (previous != watchFolder.end() && previous->second != folder)
            folderWatch.erase(previous->second);
        auto replaced = folderWatch.find(folder);
        if (replaced != folderWatch.end() && replaced->second != wd)
            watchFolder.erase(replaced->second);
        watchFolder[wd] = folder;
        folderWatch[folder] = wd;
    }

    // Watches every folder at and below `top` and collects its files. Returns
    // false when `top` itself is not a folder that can be watched. `starting`
    // turns a refused watch into an error instead of a retry.
    bool walk(const std::string& top, bool starting, std::map<std::string, FileState>& files,
              std::set<std::string>& folders) {
        std::vector<std::string> stack{top};
        bool topWatched = false;
        while (!stack.empty()) {
            std::string folder = std::move(stack.back());
            stack.pop_back();
            std::string path = absolute(folder);
            // The root itself may be reached through a link; nothing below it is.
            std::uint32_t mask = folder.empty() ? kTreeMask : kTreeMask | IN_DONT_FOLLOW;
            int wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask);
            if (wd < 0) {
                int error = errno;
                if (error == ENOSPC) {
                    if (starting)
                        throw FolderWatchError(error, std::generic_category(),
                                               "cannot watch " + path);
                    refused.insert(folder);
                } else {
                    if (starting && folder == top)
                        throw FolderWatchError(error, std::generic_category(),
                                               "cannot watch " + path);
                    continue;  // gone, replaced by a file or link, or unreadable
                }
            } else {
                remember(folder, wd);
                refused.erase(folder);
            }
            if (folder == top)
                topWatched = true;
            folders.insert(folder);

            FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                       (folder.empty() ? 0 : O_NOFOLLOW)));
            if (!fd)
                continue;
            DIR* dir = ::fdopendir(fd.get());
            if (dir == nullptr)
                continue;
            int dirFd = fd.release();
            while (dirent* entry = ::readdir(dir)) {
                std::string_view name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                if (entry->d_type == DT_DIR) {
                    stack.push_back(joined(folder, name));
                    continue;
                }
                struct stat info {};
                if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (S_ISDIR(info.st_mode))
                    stack.push_back(joined(folder, name));
                else
                    files.emplace(joined(folder, name), stateOf(info));
            }
            ::closedir(dir);
        }
        return topWatched;
    }

    // Brings the watches and the snapshot of `top` and everything below it in
    // line with the disk, reporting the files that differ.
    void rescan(const std::string& top) {
        std::map<std::string, FileState> found;
        std::set<std::string> folders;
        walk(top, false, found, folders);
        if (top.empty() && !folders.contains("")) {
            rootLost();
            return;
        }
        auto [first, last] = subtree(folderWatch, top);
        std::vector<std::string> stale;
        if (folderWatch.contains(top) && !folders.contains(top))
            stale.push_back(top);
        for (auto it = first; it != last; ++it) {
            if (!folders.contains(it->first))
                stale.push_back(it->first);
        }
        for (const auto& folder : stale) {
            int wd = folderWatch.at(folder);
            forgetWatch(folder);
            ::inotify_rm_watch(inotify.get(), wd);
        }
        for (auto it = refused.begin(); it != refused.end();) {
            it =
                isAtOrBelow(*it, top) && !folders.contains(*it) ? refused.erase(it) : std::next(it);
        }

        auto [old, oldEnd] = subtree(snapshot, top);
        std::vector<std::string> gone;
        for (auto it = old; it != oldEnd; ++it) {
            if (!found.contains(it->first))
                gone.push_back(it->first);
        }
        for (const auto& path : gone) {
            note(path, WatchFlags::removed, snapshot.at(path).kind);
            snapshot.erase(path);
        }
        for (auto& [path, state] : found) {
            auto known = snapshot.find(path);
            if (known == snapshot.end()) {
                note(path, WatchFlags::created, state.kind);
                snapshot.emplace(path, state);
            } else if (!(known->second == state)) {
                note(path, WatchFlags::modified, state.kind);
                known->second = state;
            }
        }
    }

    // The root went away (removed, moved elsewhere): every file below it is
    // gone from the watched path, and the path is awaited again.
    void rootLost() {
        for (const auto& [path, state] : snapshot)
            note(path, WatchFlags::removed, state.kind);
        snapshot.clear();
        for (const auto& [folder, wd] : folderWatch)
            ::inotify_rm_watch(inotify.get(), wd);
        folderWatch.clear();
        watchFolder.clear();
        refused.clear();
        movesOut.clear();
        rootPresent = false;
        awaitRootLater();
    }

    // On the watch's own thread a root that cannot be awaited now is tried
    // again later rather than ending the thread.
    void awaitRootLater() {
        try {
            awaitRoot(false);
            awaitFailed = false;
        } catch (const FolderWatchError&) {
            awaitFailed = true;
        }
    }

    // Watches the nearest existing parent of the root, or takes the root up
    // when it is there.
    void awaitRoot(bool starting) {
        for (;;) {
            if (awaitWatch >= 0) {
                int wd = std::exchange(awaitWatch, -1);
                ::inotify_rm_watch(inotify.get(), wd);
            }
            struct stat info {};
            if (::stat(root.c_str(), &info) == 0) {
                if (!S_ISDIR(info.st_mode)) {
                    if (starting)
                        throw FolderWatchError(ENOTDIR, std::generic_category(),
                                               "cannot watch " + root);
                } else {
                    std::map<std::string, FileState> found;
                    std::set<std::string> folders;
                    if (walk("", starting, found, folders)) {
                        rootPresent = true;
                        if (starting) {
                            snapshot = std::move(found);
                        } else {
                            // Taken up after it appeared: all of it is new.
                            for (auto& [path, state] : found) {
                                note(path, WatchFlags::created, state.kind);
                                snapshot.insert_or_assign(path, state);
                            }
                        }
                        return;
                    }
                }
            }
            // Not there (or not a folder yet): wait for it from the nearest
            // existing parent, then look again in case it appeared meanwhile.
            std::string parent = root;
            int wd = -1;
            while (wd < 0) {
                auto slash = parent.find_last_of('/');
                if (slash == std::string::npos)
                    throw FolderWatchError(ENOENT, std::generic_category(),
                                           "no folder above " + root);
                parent = slash == 0 ? "/" : parent.substr(0, slash);
                wd = ::inotify_add_watch(inotify.get(), parent.c_str(), kAwaitMask);
                if (wd < 0 && (errno == ENOSPC || errno == EACCES || parent == "/"))
                    throw FolderWatchError(errno, std::generic_category(),
                                           "cannot watch " + parent);
            }
            awaitWatch = wd;
            std::string rest = root.substr(parent == "/" ? 1 : parent.size() + 1);
            awaitName = rest.substr(0, rest.find('/'));
            if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                return;
        }
    }

    void moveFolder(const std::string& from, const std::string& to) {
        // A folder renamed over an empty one replaces it.
        auto [replacedFirst, replacedLast] = subtree(folderWatch, to);
        std::vector<std::string> replaced{};
        if (folderWatch.contains(to))
            replaced.push_back(to);
        for (auto it = replacedFirst; it != replacedLast; ++it)
            replaced.push_back(it->first);
        for (const auto& folder : replaced)
            forgetWatch(folder);

        std::vector<std::pair<std::string, int>> moved;
        if (auto self = folderWatch.find(from); self != folderWatch.end())
            moved.emplace_back(self->first, self->second);
        auto [first, last] = subtree(folderWatch, from);
        for (auto it = first; it != last; ++it)
            moved.emplace_back(it->first, it->second);
        for (const auto& [folder, wd] : moved) {
            forgetWatch(folder);
            remember(to + folder.substr(from.size()), wd);
        }
        std::vector<std::string> refusedMoved;
        for (auto it = refused.begin(); it != refused.end();) {
            if (isAtOrBelow(*it, from)) {
                refusedMoved.push_back(to + it->substr(from.size()));
                it = refused.erase(it);
            } else {
                ++it;
            }
        }
        refused.insert(refusedMoved.begin(), refusedMoved.end());

        std::vector<std::pair<std::string, FileState>> files;
        auto [fileFirst, fileLast] = subtree(snapshot, from);
        for (auto it = fileFirst; it != fileLast; ++it)
            files.emplace_back(*it);
        std::vector<std::string> fresh;
        for (const auto& path : pendingOrder) {
            if (isAtOrBelow(path, from) && path != from && !snapshot.contains(path))
                fresh.push_back(path);
        }
        for (const auto& [path, state] : files) {
            std::string target = to + path.substr(from.size());
            snapshot.erase(path);
            snapshot.insert_or_assign(target, state);
            note(path, WatchFlags::renamed, state.kind);
            note(target, WatchFlags::renamed, state.kind);
        }
        for (const auto& path : fresh) {
            note(path, WatchFlags::renamed);
            note(to + path.substr(from.size()), WatchFlags::renamed);
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            movesOut.clear();
            if (rootPresent)
                rescan("");
            else
                awaitRootLater();
            return;
        }
        if (event.wd == awaitWatch) {
            if (event.mask & IN_IGNORED)
                awaitWatch = -1;
            if (event.len == 0 || awaitName == event.name)
                awaitRootLater();
            return;
        }
        auto owner = watchFolder.find(event.wd);
        if (owner == watchFolder.end())
            return;  // a watch already given up
        const std::string folder = owner->second;

        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (folder.empty()) {
                rootLost();
            } else if (event.mask & IN_IGNORED) {
                // The kernel dropped the watch (folder removed or unmounted);
                // whatever is at the path now is walked afresh.
                forgetWatch(folder);
                rescan(folder);
            }
            return;
        }
        if (event.len == 0)
            return;
        std::string path = joined(folder, event.name);
        bool isFolder = event.mask & IN_ISDIR;

        if (event.mask & IN_MOVED_FROM) {
            movesOut[event.cookie] = MoveOut{path, isFolder};
            if (!flushDue)
                flushDue = SteadyClock::now() + options.latency;
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            auto from = movesOut.find(event.cookie);
            if (from != movesOut.end()) {
                MoveOut out = std::move(from->second);
                movesOut.erase(from);
                if (out.folder) {
                    moveFolder(out.path, path);
                } else {
                    Kind kind = snapshotKind(out.path);
                    note(out.path, WatchFlags::renamed, kind);
                    note(path, WatchFlags::renamed, kind);
                    if (auto node = snapshot.extract(out.path)) {
                        node.key() = path;
                        snapshot.insert_or_assign(path, node.mapped());
                    }
                }
                return;
            }
            if (isFolder)
                rescan(path);
            else
                note(path, WatchFlags::created, kindOnDisk(path));
            return;
        }
        if (isFolder) {
            if (event.mask & (IN_CREATE | IN_DELETE))
                rescan(path);
            return;
        }
        if (event.mask & IN_CREATE)
            note(path, WatchFlags::created, kindOnDisk(path));
        else if (event.mask & IN_DELETE)
            note(path, WatchFlags::removed, snapshotKind(path));
        else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE))
            note(path, WatchFlags::modified);
    }

    // Reads what the kernel has queued; false when nothing was there.
    bool readOnce() {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
        if (got <= 0)
            return false;
        for (char* at = buffer; at < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            handle(*event);
            at += sizeof(inotify_event) + event->len;
        }
        return true;
    }

    void flush() {
        if (!movesOut.empty()) {
            // The kernel queues a move's two halves one after the other; a
            // reader may have seen only the first so far.
            if (!holding.load())
                while (readOnce()) {
                }
            auto outs = std::move(movesOut);
            movesOut.clear();
            for (auto& [cookie, out] : outs) {
                if (out.folder) {
                    rescan(out.path);
                } else {
                    note(out.path, WatchFlags::removed, snapshotKind(out.path));
                }
            }
        }
        flushDue.reset();
        std::vector<WatchEvent> batch;
        batch.reserve(pendingOrder.size());
        for (const auto& path : pendingOrder) {
            Pending entry = pending.at(path);
            std::string full = absolute(path);
            struct stat info {};
            bool isFile;
            if (rootPresent && ::lstat(full.c_str(), &info) == 0) {
                if (S_ISDIR(info.st_mode)) {
                    snapshot.erase(path);
                    isFile = false;
                } else {
                    FileState state = stateOf(info);
                    isFile = state.kind == Kind::regular;
                    snapshot.insert_or_assign(path, state);
                }
            } else {
                // An entry that came and went before anyone looked is not
                // called a file: no one was told of it as one.
                Kind kind = entry.kind != Kind::unknown ? entry.kind : snapshotKind(path);
                isFile = kind == Kind::regular;
                snapshot.erase(path);
            }
            batch.push_back(
                WatchEvent{std::move(full), entry.flags | (isFile ? WatchFlags::isFile : 0)});
        }
        pendingOrder.clear();
        pending.clear();
        if (!batch.empty() && !stopping.load()) {
            try {
                handler(std::move(batch));
            } catch (...) {
                // The receiver's failure must not end the watch.
            }
        }
    }

    void run() {
        while (!stopping.load()) {
            auto now = SteadyClock::now();
            if (refused.empty() && !awaitFailed) {
                retryDue.reset();
            } else if (!retryDue) {
                retryDue = now + options.refusedRetry;
            }
            std::optional<SteadyClock::time_point> due = flushDue;
            if (retryDue && (!due || *retryDue < *due))
                due = retryDue;
            pollfd events{holding.load() ? -1 : inotify.get(), POLLIN, 0};
            if (wake->wait({&events, 1}, due) == WakeablePoll::Outcome::failed)
                break;
            if (stopping.load())
                break;
            if (events.revents & POLLIN) {
                // Read in chunks, looking at the clock between them, so a
                // steady stream of events still sees its batches go out.
                while (!holding.load() && readOnce()) {
                    if (flushDue && SteadyClock::now() >= *flushDue)
                        break;
                }
            }
            now = SteadyClock::now();
            if (retryDue && now >= *retryDue) {
                retryDue.reset();
                if (awaitFailed)
                    awaitRootLater();
                auto folders = refused;
                for (const auto& folder : folders)
                    rescan(folder);
            }
            if (flushDue && SteadyClock::now() >= *flushDue)
                flush();
        }
    }

    void signal() { wake->wake(); }
};

FolderWatch::FolderWatch(std::string root, Handler handler, FolderWatchOptions options)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    if (root.empty())
        throw FolderWatchError(ENOENT, std::generic_category(), "no folder to watch");
    impl.root = rootText(root);
    impl.handler = std::move(handler);
    impl.options = options;
    impl.inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl.inotify)
        throw FolderWatchError(errno, std::generic_category(), "inotify_init1");
    try {
        impl.wake.emplace();
    } catch (const std::system_error& error) {
        throw FolderWatchError(error.code(), "eventfd");
    }
    impl.awaitRoot(true);
    impl.thread = std::thread([&impl] { impl.run(); });
}

FolderWatch::~FolderWatch() {
    impl_->stopping.store(true);
    impl_->signal();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::string FolderWatch::rootText(const std::string& root) {
    if (root.empty() || std::filesystem::path(root).is_absolute())
        return normalizedRoot(root);
    return normalizedRoot(std::filesystem::absolute(root).string());
}

const std::string& FolderWatch::root() const {
    return impl_->root;
}

void FolderWatch::holdReading(bool hold) {
    impl_->holding.store(hold);
    impl_->signal();
}

}  // namespace tessaline::platform
