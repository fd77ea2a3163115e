#include "platform/dbus/SessionBus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tessaline::platform {
namespace {

constexpr const char* kPrivateBusMarker = "TESSALINE_TEST_PRIVATE_BUS";

// Runs this test again in a child process on a bus of its own, so no test
// ever speaks on the member's session bus. True when the child passed.
bool passesOnAPrivateBus(const std::string& testName) {
    std::string self(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0) return false;
    self.resize(static_cast<std::size_t>(length));
    std::string filter = "--gtest_filter=" + testName;
    std::string runner = "dbus-run-session";
    std::string separator = "--";
    std::vector<char*> argv = {runner.data(), separator.data(), self.data(), filter.data(), nullptr};
    setenv(kPrivateBusMarker, "1", 1);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, runner.c_str(), nullptr, nullptr, argv.data(), environ);
    unsetenv(kPrivateBusMarker);
    if (spawned != 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool haveDbusRunSession() {
    const char* path = std::getenv("PATH");
    std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= paths.size()) {
        const std::size_t end = paths.find(':', start);
        const std::string folder = paths.substr(start, end - start);
        if (access((folder + "/dbus-run-session").c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

struct Received {
    bool arrived = false;
    std::string interfaceName;
    std::string member;
    gint64 count = 0;
};

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interfaceName,
              const gchar* member, GVariant* parameters, gpointer data) {
    auto* received = static_cast<Received*>(data);
    received->arrived = true;
    received->interfaceName = interfaceName;
    received->member = member;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(x)"))) {
        g_variant_get(parameters, "(x)", &received->count);
    }
}

gboolean onTimeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

TEST(SessionBus, ASignalReachesAnotherConnection) {
    if (std::getenv(kPrivateBusMarker) == nullptr) {
        if (!haveDbusRunSession()) GTEST_SKIP() << "dbus-run-session is not installed";
        EXPECT_TRUE(passesOnAPrivateBus("SessionBus.ASignalReachesAnotherConnection"));
        return;
    }
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(address, nullptr);
    GDBusConnection* listener = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(listener, nullptr);
    Received received;
    const guint subscription = g_dbus_connection_signal_subscribe(
        listener, nullptr, "com.tessaline", "syncConflictDetected", "/com/tessaline", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &received, nullptr);
    // A round trip after the subscription: the bus has its match rule by then.
    GVariant* id = g_dbus_connection_call_sync(listener, "org.freedesktop.DBus",
                                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               -1, nullptr, &error);
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);

    EXPECT_TRUE(emitSessionSignal("/com/tessaline", "com.tessaline", "syncConflictDetected", 3));

    bool gaveUp = false;
    GSource* timeout = g_timeout_source_new_seconds(20);
    g_source_set_callback(timeout, onTimeout, &gaveUp, nullptr);
    g_source_attach(timeout, context);
    while (!received.arrived && !gaveUp) g_main_context_iteration(context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);

    EXPECT_TRUE(received.arrived);
    EXPECT_EQ(received.interfaceName, "com.tessaline");
    EXPECT_EQ(received.member, "syncConflictDetected");
    EXPECT_EQ(received.count, 3);
    g_dbus_connection_signal_unsubscribe(listener, subscription);
    g_object_unref(listener);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

TEST(SessionBus, WithoutABusNothingIsSent) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedAddress = address != nullptr ? address : "";
    const std::string savedRuntime = runtime != nullptr ? runtime : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(emitSessionSignal("/com/tessaline", "com.tessaline", "syncConflictDetected", 1));
    if (address != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress.c_str(), 1);
    if (runtime != nullptr) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

}  // namespace
}  // namespace tessaline::platform
