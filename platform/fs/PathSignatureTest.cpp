#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/PathSignature.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

// Sets the file's modification time to a second after the Epoch plus `nanoseconds`.
void setModified(const fs::path& file, long nanoseconds) {
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               {.tv_sec = 1, .tv_nsec = nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A file renamed into another folder is the file it was; one saved in place
// (same size, another modification time), one saved by a rename over it and
// one gone are not, whatever their change times say.
TEST(PathSignatureTest, AMovedFileIsTheSameFileAndASavedOneIsNot) {
    TempDir dir;
    const fs::path file = dir / "a/item.md";
    writeFile(file, "Body");
    setModified(file, 100);
    const PathSignature before = signatureOf(file);
    ASSERT_TRUE(before.present);

    const fs::path moved = dir / "b/item.md";
    fs::create_directories(moved.parent_path());
    fs::rename(file, moved);
    const PathSignature afterMove = signatureOf(moved);
    EXPECT_TRUE(isSameFileMoved(before, afterMove));

    writeFile(moved, "Edit");
    setModified(moved, 200);
    EXPECT_FALSE(isSameFileMoved(before, signatureOf(moved))) << "saved in place";

    writeFile(dir / "b/item.md.tmp", "Body");
    setModified(dir / "b/item.md.tmp", 100);
    fs::rename(dir / "b/item.md.tmp", moved);
    EXPECT_FALSE(isSameFileMoved(before, signatureOf(moved))) << "saved by a rename";

    fs::remove(moved);
    EXPECT_FALSE(isSameFileMoved(before, signatureOf(moved))) << "gone";
    EXPECT_FALSE(isSameFileMoved(PathSignature{}, PathSignature{})) << "never there";
}

}  // namespace
}  // namespace tessaline::platform
