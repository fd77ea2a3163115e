/*
 * Condenses one lstat result into plain values and compares two such results to tell a moved file
 * from a changed one.
 */
#include "platform/fs/PathSignature.h"

#include <sys/stat.h>

namespace tessaline::platform {

namespace {

// Keeps times within one second apart: 1 s and 200 ns give 1'000'000'200.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

PathSignature signatureOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return {};
    return {.present = true,
            .device = status.st_dev,
            .inode = status.st_ino,
            .size = status.st_size,
            .modifiedNanoseconds = nanoseconds(status.st_mtim),
            .changedNanoseconds = nanoseconds(status.st_ctim)};
}

bool isSameFileMoved(const PathSignature& before, const PathSignature& now) {
    // Two absent signatures hold equal zeros, so without the present checks they would count as
    // the same file.
    return before.present && now.present && before.device == now.device &&
           before.inode == now.inode && before.size == now.size &&
           before.modifiedNanoseconds == now.modifiedNanoseconds;
}

}  // namespace tessaline::platform
