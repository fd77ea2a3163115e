/*
 * Checks both outcomes of emitSessionSignal: a signal received by a second connection, and false
 * when the environment names no bus.
 */
#include <gtest/gtest.h>

#include "platform/dbus/SessionBus.h"
#include "testing/support/SessionBusTesting.h"

namespace tessaline::platform {
namespace {

TEST(SessionBus, ASignalReachesAnotherConnection) {
    // Off a private bus the test passes its own name on to be run there, so the string must follow
    // any renaming of the test.
    if (!testing::onPrivateBus()) {
        if (!testing::haveDbusRunSession())
            GTEST_SKIP() << "dbus-run-session is not installed";
        EXPECT_TRUE(testing::passesOnAPrivateBus("SessionBus.ASignalReachesAnotherConnection"));
        return;
    }
    // Listens before the signal goes out, since the bus keeps none for latecomers.
    testing::SignalListener listener("/com/tessaline", "com.tessaline", "syncConflictDetected");
    EXPECT_TRUE(emitSessionSignal("/com/tessaline", "com.tessaline", "syncConflictDetected", 3));
    EXPECT_EQ(listener.next(), 3);
}

TEST(SessionBus, WithoutABusNothingIsSent) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because unsetenv may invalidate what getenv returned.
    const std::string savedAddress = address != nullptr ? address : "";
    const std::string savedRuntime = runtime != nullptr ? runtime : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(emitSessionSignal("/com/tessaline", "com.tessaline", "syncConflictDetected", 1));
    if (address != nullptr)
        setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress.c_str(), 1);
    if (runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

}  // namespace
}  // namespace tessaline::platform
