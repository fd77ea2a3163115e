#include <gtest/gtest.h>

#include "testing/blackbox/BlackBox.h"

namespace tessaline::testsupport {
namespace {

TEST(EndToEndStage, SignIn) {
    BlackBox box;
    core::Space space = box.cloud().addSpace("unit", "Growth");
    box.cloud().createItem(space, "task", "First task", "open", "Body one");
    box.start();
    ASSERT_TRUE(box.signIn()) << box.logSince(0);
    std::cout << box.logSince(0) << std::endl;
    auto file = box.itemFile(box.cloud().items()[0].id);
    ASSERT_TRUE(file);
    std::cout << file->string() << "\n" << readFile(*file) << std::endl;
    ASSERT_TRUE(box.sync());
    EXPECT_EQ(box.terminate(), 0);
    box.start();
    BlackBox::LogMark from = box.mark();
    EXPECT_TRUE(box.waitForLog("performInitialSync: sync complete", from));
    EXPECT_TRUE(box.settle());
    EXPECT_EQ(box.terminate(), 0);
    for (const auto& difference : checkState(box.stateInput({})))
        ADD_FAILURE() << difference;
}

}  // namespace
}  // namespace tessaline::testsupport
