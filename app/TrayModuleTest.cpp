// Where the tray module is loaded from: only ever beside the program, found
// by an absolute path, never from the folder the member started it in.
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/TrayModule.h"
#include "testing/main/TempDir.h"

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;

TEST(TrayModuleTest, TheModuleIsFoundOnlyBesideAnAbsoluteProgramPath) {
    const fs::path installed = trayModuleFile("/opt/tessaline/bin/tessaline");
    EXPECT_TRUE(installed.is_absolute()) << installed;
    EXPECT_EQ(installed.filename(), "tessaline-tray.so");
    EXPECT_EQ(installed.lexically_normal().string().rfind("/opt/tessaline/", 0), 0u) << installed;
    for (const char* program : {"", "tessaline", "bin/tessaline", "./tessaline"})
        EXPECT_EQ(trayModuleFile(program), fs::path()) << program;
}

// Without /proc the program's file comes from how it was started, and only
// when that was an absolute path: it is this very program or nothing.
TEST(TrayModuleTest, WithoutTheKernelsLinkTheProgramIsItselfOrUnknown) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(programFile(), self);
    testsupport::TempDir noProc{"tessaline-no-proc"};
    const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    const bool startedByAbsolutePath = started != nullptr && *started == '/';
    EXPECT_EQ(programFile(noProc / "self/exe"), startedByAbsolutePath ? self : fs::path())
        << started;
}

TEST(TrayModuleTest, AProgramOfUnknownPlaceRefusesToLoadTheTray) {
    std::ostringstream errors;
    std::streambuf* const saved = std::cerr.rdbuf(errors.rdbuf());
    std::vector<std::string> arguments{"tessaline"};
    std::vector<char*> argv{arguments[0].data(), nullptr};
    const int status = runTrayModule(1, argv.data(), fs::path());
    std::cerr.rdbuf(saved);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors.str(),
              "Cannot load the tray application: the program's own folder is unknown "
              "(/proc/self/exe cannot be read)\n");
}

}  // namespace
}  // namespace tessaline::app
