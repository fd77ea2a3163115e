#pragma once

// For tests run under testing/with-keyring: the throwaway keyring daemon
// stopped for a while, so that calls to the secret service get no answer
// until it goes on (a loaded machine, a daemon still starting), without any
// timing in the test.

#include <gio/gio.h>
#include <signal.h>
#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace tessaline::platform::testing {

// The process that owns the secret service's name on the session bus.
inline pid_t secretServicePid() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* reply = nullptr;
    if (bus) {
        reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        g_object_unref(bus);
    }
    if (!reply) {
        std::string message = error ? error->message : "no session bus";
        g_clear_error(&error);
        throw std::runtime_error("no secret service: " + message);
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

// Stops the secret service for its lifetime; it goes on when this ends.
class SecretServicePause {
  public:
    SecretServicePause() : daemon_(secretServicePid()) {
        if (::kill(daemon_, SIGSTOP) != 0)
            throw std::runtime_error("cannot stop the secret service");
    }
    ~SecretServicePause() { resume(); }
    SecretServicePause(const SecretServicePause&) = delete;
    SecretServicePause& operator=(const SecretServicePause&) = delete;

    void resume() {
        if (daemon_ > 0)
            ::kill(daemon_, SIGCONT);
        daemon_ = 0;
    }

  private:
    pid_t daemon_;
};

}  // namespace tessaline::platform::testing
