#pragma once

// Tests stand in file systems that report files under an owner of their own
// (a share that maps user ids, a mount with another uid=). Only root can give
// a file away or make one as another user, so such tests skip otherwise.

#include <sys/fsuid.h>
#include <sys/types.h>
#include <unistd.h>

namespace tessaline::testsupport {

// The owner such a file system reports: no user of the test machine.
inline constexpr uid_t kMappedOwner = 4242;

// While it lives, every file this thread makes is owned by `owner`
// (setfsuid(2)), while the effective user, whom the program takes for the
// member, stays who it was: a file system that gives each new file that
// owner. The thread's file access is that owner's meanwhile.
class FilesMadeAs {
  public:
    explicit FilesMadeAs(uid_t owner) { ::setfsuid(owner); }
    ~FilesMadeAs() { ::setfsuid(::geteuid()); }
    FilesMadeAs(const FilesMadeAs&) = delete;
    FilesMadeAs& operator=(const FilesMadeAs&) = delete;
};

}  // namespace tessaline::testsupport
