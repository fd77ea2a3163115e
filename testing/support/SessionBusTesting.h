#pragma once

// For tests that must see a signal on a session bus: the test runs again in a
// child process on a private bus, so no test ever speaks on the member's.

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tessaline::platform::testing {

inline constexpr const char* kPrivateBusMarker = "TESSALINE_TEST_PRIVATE_BUS";

// True inside the child that runs on the private bus.
inline bool onPrivateBus() {
    return std::getenv(kPrivateBusMarker) != nullptr;
}

inline bool haveDbusRunSession() {
    const char* path = std::getenv("PATH");
    const std::string paths = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (true) {
        const std::size_t end = paths.find(':', start);
        const std::string folder = paths.substr(start, end - start);
        if (access((folder + "/dbus-run-session").c_str(), X_OK) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// Runs the one test named (Suite.Name) of this executable under `runner`
// (a command and its first arguments, which sets up a private session bus
// and runs the rest); true when it passed there.
inline bool passesUnder(std::vector<std::string> runner, const std::string& testName) {
    std::string self(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (length <= 0)
        return false;
    self.resize(static_cast<std::size_t>(length));
    std::string filter = "--gtest_filter=" + testName;
    std::vector<char*> argv;
    for (std::string& part : runner)
        argv.push_back(part.data());
    argv.push_back(self.data());
    argv.push_back(filter.data());
    argv.push_back(nullptr);
    setenv(kPrivateBusMarker, "1", 1);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    unsetenv(kPrivateBusMarker);
    if (spawned != 0)
        return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the one test named (Suite.Name) of this executable under
// dbus-run-session; true when it passed there.
inline bool passesOnAPrivateBus(const std::string& testName) {
    return passesUnder({"dbus-run-session", "--"}, testName);
}

// A connection of its own on the session bus, listening for one signal with a
// single signed 64-bit argument.
class SignalListener {
  public:
    SignalListener(const std::string& objectPath, const std::string& interfaceName,
                   const std::string& member)
        : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address == nullptr)
            fail(error);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (connection_ == nullptr)
            fail(error);
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, interfaceName.c_str(), member.c_str(), objectPath.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
        // A round trip after the subscription: the bus has its match rule by then.
        GVariant* id = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (id == nullptr)
            fail(error);
        g_variant_unref(id);
    }
    ~SignalListener() {
        if (connection_ != nullptr) {
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;

    // The argument of the first signal, or nothing when none came in 20 s.
    std::optional<std::int64_t> next() {
        bool gaveUp = false;
        GSource* timeout = g_timeout_source_new_seconds(20);
        g_source_set_callback(timeout, onTimeout, &gaveUp, nullptr);
        g_source_attach(timeout, context_);
        while (received_.empty() && !gaveUp)
            g_main_context_iteration(context_, TRUE);
        g_source_destroy(timeout);
        g_source_unref(timeout);
        if (received_.empty())
            return std::nullopt;
        const std::int64_t value = received_.front();
        received_.erase(received_.begin());
        return value;
    }

  private:
    [[noreturn]] static void fail(GError* error) {
        const std::string message = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        throw std::runtime_error(message);
    }
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(x)")))
            return;
        gint64 value = 0;
        g_variant_get(parameters, "(x)", &value);
        static_cast<SignalListener*>(data)->received_.push_back(value);
    }
    static gboolean onTimeout(gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }

    GMainContext* context_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::vector<std::int64_t> received_;
};

}  // namespace tessaline::platform::testing
