/*
 * Walks a folder tree depth first and hands each entry that is not hidden to a visitor, whose
 * answer decides whether to go on, to pass over a folder's contents or to end the walk.
 * walkFolder() opens the root and starts a Walk, in which folder() reads one open folder and
 * entry() deals with one name in it, calling folder() again for a sub-folder. Sub-folders are
 * opened relative to their parent's descriptor, so one descriptor stays open per level. A root
 * that cannot be opened throws, while later errors go to the error callback and the walk
 * continues.
 */
#include "platform/fs/FolderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/Files.h"

namespace tessaline::platform {
namespace fs = std::filesystem;
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// A file system that does not fill in the type gives DT_UNKNOWN, which ends in the default and
// makes entry() ask fstatat.
fs::file_type typeOf(unsigned char type) {
    switch (type) {
        case DT_REG:
            return fs::file_type::regular;
        case DT_DIR:
            return fs::file_type::directory;
        case DT_LNK:
            return fs::file_type::symlink;
        case DT_FIFO:
            return fs::file_type::fifo;
        case DT_SOCK:
            return fs::file_type::socket;
        case DT_CHR:
            return fs::file_type::character;
        case DT_BLK:
            return fs::file_type::block;
        default:
            return fs::file_type::unknown;
    }
}

fs::file_type typeOfMode(mode_t mode) {
    if (S_ISREG(mode))
        return fs::file_type::regular;
    if (S_ISDIR(mode))
        return fs::file_type::directory;
    if (S_ISLNK(mode))
        return fs::file_type::symlink;
    if (S_ISFIFO(mode))
        return fs::file_type::fifo;
    if (S_ISSOCK(mode))
        return fs::file_type::socket;
    if (S_ISCHR(mode))
        return fs::file_type::character;
    if (S_ISBLK(mode))
        return fs::file_type::block;
    return fs::file_type::unknown;
}

// Keeps references to the callbacks, so it must not outlive the call that received them. stopped_
// is shared by all levels of the recursion.
class Walk {
  public:
    Walk(const std::function<WalkStep(const WalkEntry&)>& visit,
         const std::function<void(const WalkError&)>& onError, std::size_t rootLength)
        : visit_(visit), onError_(onError), rootLength_(rootLength) {}

    // Walks the folder open at `folder`; path is its path, extended in place
    // by each entry's name and restored afterwards.
    void folder(FileDescriptor folder, std::string& path) {
        // fdopendir takes over the descriptor only when it succeeds, so `folder` gives it up after
        // the check and still closes it on failure.
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder.get()));
        if (!dir) {
            report(path, errno);
            return;
        }
        int folderFd = folder.release();  // closed with dir from here on
        // Checked before each read, so a stop given deep in the tree ends the loop of each folder
        // above it too.
        while (!stopped_) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // so it has to be cleared first.
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0)
                    report(path, errno);
                return;
            }
            std::string_view name = entry->d_name;
            if (isHiddenName(name))
                continue;  // also "." and ".."
            std::size_t length = path.size();
            path += '/';
            path += name;
            this->entry(folderFd, entry, path);
            // Back to the folder's own path, or the next name would be added behind this one.
            path.resize(length);
        }
    }

    void report(const std::string& path, int error) {
        if (onError_)
            onError_({path, std::error_code(error, std::generic_category())});
    }

  private:
    void entry(int folderFd, const dirent* entry, std::string& path) {
        fs::file_type type = typeOf(entry->d_type);
        if (type == fs::file_type::unknown) {
            // Some file systems leave the type to a stat of its own.
            struct stat info {};
            // Does not follow links, so a link is reported as a link, just as the type in the
            // listing would have it. An entry removed since it was listed is passed over in
            // silence.
            if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    report(path, errno);
                return;
            }
            type = typeOfMode(info.st_mode);
        }
        // The 1 is for the slash: with root "/data" the length is 5, and "/data/a/b" gives "a/b".
        // The view points into the shared path, which the next entry overwrites, so it holds only
        // during the visit.
        std::string_view relative = std::string_view(path).substr(rootLength_ + 1);
        // A folder is visited before its contents, so that the visitor can still keep the walk out
        // of it.
        WalkStep step = visit_({
            .folder = folderFd,
            .name = entry->d_name,
            .path = path,
            .relativePath = relative,
            .type = type,
        });
        if (step == WalkStep::stop) {
            stopped_ = true;
            return;
        }
        if (type != fs::file_type::directory || step == WalkStep::skipContents)
            return;
        // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
        FileDescriptor child(
            ::openat(folderFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
            if (errno != ENOENT)
                report(path, errno);
            return;
        }
        folder(std::move(child), path);
    }

    const std::function<WalkStep(const WalkEntry&)>& visit_;
    const std::function<void(const WalkError&)>& onError_;
    std::size_t rootLength_;
    bool stopped_ = false;
};

}  // namespace

void walkFolder(const fs::path& root, const std::function<WalkStep(const WalkEntry&)>& visit,
                const std::function<void(const WalkError&)>& onError) {
    // No O_NOFOLLOW here, unlike for sub-folders: a root that is a link to a folder is walked.
    FileDescriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd) {
        throw fs::filesystem_error("open folder", root,
                                   std::error_code(errno, std::generic_category()));
    }
    std::string path = root.native();
    // "/data//" becomes "/data", so that the root's length matches the paths built from it; the
    // size check keeps "/" from being emptied here.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == "/")
        path.clear();  // entries are "/name", not "//name"
    Walk(visit, onError, path.size()).folder(std::move(rootFd), path);
}

}  // namespace tessaline::platform
