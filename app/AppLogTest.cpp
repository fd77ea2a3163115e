/*
 * Checks the two outputs of makeAppLogger, the stamped file and the prefixed print, in temporary
 * folders with a CaptureLogSink in place of standard output. A second logger on the same file
 * plays the sync engine, to show that lines add up in order and that the file mode holds with
 * another writer around.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/AppLog.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"
#include "testing/time/ManualClock.h"

namespace tessaline::app {
namespace {

TEST(AppLog, StampsFileLinesAndPrefixesPrintedOnes) {
    testsupport::TempDir dir("applog");
    // The fraction .900 is cut off, not rounded up: the stamps below read 09:05:07.
    auto clock =
        std::make_shared<platform::ManualClock>(testsupport::instant("2025-03-01T09:05:07.900Z"));
    auto printed = std::make_shared<platform::CaptureLogSink>();
    auto log = makeAppLogger(dir.path(), clock, printed);

    log("syncNow: first");
    log("");
    // The line break must come out as a backslash and an n, so that one message stays one line.
    log("two\nlines");
    // Another writer of the same file, as the sync engine is.
    platform::Logger other(clock);
    other.to(platform::makeFileLogSink(appLogPath(dir.path())), {.timeStamp = true});
    other("engine line");
    log("after");

    EXPECT_EQ(testsupport::readFile(dir.path() / ".tvx.log"),
              "2025-03-01T09:05:07Z syncNow: first\n"
              "2025-03-01T09:05:07Z \n"
              "2025-03-01T09:05:07Z two\\nlines\n"
              "2025-03-01T09:05:07Z engine line\n"
              "2025-03-01T09:05:07Z after\n");
    EXPECT_EQ(printed->lines(), (std::vector<std::string>{"[TVX] syncNow: first", "[TVX] ",
                                                          "[TVX] two\\nlines", "[TVX] after"}));
}

// Masks off the file type and keeps the permission bits. If stat fails, the zeroed struct gives 0,
// which cannot pass for 0600.
mode_t modeOf(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

TEST(AppLog, TheFileIsTheOwnersAloneWhateverTheUmask) {
    testsupport::TempDir fresh("applog");
    testsupport::TempDir found("applog");
    // A file that already exists keeps its mode when opened, so this case needs the mode to be
    // tightened, not just set at creation.
    testsupport::writeFile(appLogPath(found.path()), "from an earlier run\n");
    ASSERT_EQ(::chmod(appLogPath(found.path()).c_str(), 0644), 0);

    // The umask belongs to the whole process, so it is put back after the loop for the tests that
    // follow.
    const mode_t previous = ::umask(022);
    for (const auto* dir : {&fresh, &found}) {
        auto printed = std::make_shared<platform::CaptureLogSink>();
        auto log = makeAppLogger(dir->path(), platform::systemClock(), printed);
        // The sync engine's writer of the same file follows the umask and may
        // write first.
        platform::Logger().to(platform::makeFileLogSink(appLogPath(dir->path())))("engine");
        log("app");
        EXPECT_EQ(modeOf(appLogPath(dir->path())), 0600u) << dir->path();
    }
    ::umask(previous);
}

// The logger does not create the folder, and the failing file output neither throws nor holds back
// the printed line.
TEST(AppLog, AMissingFolderLosesTheFileLineButStillPrints) {
    testsupport::TempDir dir("applog");
    auto printed = std::make_shared<platform::CaptureLogSink>();
    auto log = makeAppLogger(dir.path() / "absent", platform::systemClock(), printed);
    log("hello");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
    EXPECT_EQ(printed->lines(), std::vector<std::string>{"[TVX] hello"});
}

}  // namespace
}  // namespace tessaline::app
