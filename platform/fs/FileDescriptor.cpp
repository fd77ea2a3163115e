#include "platform/fs/FileDescriptor.h"

#include <unistd.h>

namespace tessaline::platform {

void FileDescriptor::reset(int fd) {
    // Linux releases the descriptor even when close fails (EINTR included), so
    // a failed close is never retried: the number may already be reused.
    if (fd_ >= 0 && fd_ != fd)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace tessaline::platform
