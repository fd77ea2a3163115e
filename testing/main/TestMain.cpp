// Every test process runs with HOME set to a fresh temporary folder, so no
// test can touch a real workspace, keychain file or log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/main/TempDir.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<tessaline::testsupport::TempDir>("tessaline-home");
    ::setenv("HOME", home->path().c_str(), 1);
    int result = RUN_ALL_TESTS();
    home.reset();
    return result;
}
