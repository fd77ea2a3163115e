/*
 * Broadcasts a D-Bus signal over GLib's shared session connection. The checks run before any
 * connection is asked for: first the environment must announce a bus, then the three names must be
 * well formed. After that the signal is queued and flushed, and a failure of either step gives
 * false.
 */
#include "platform/dbus/SessionBus.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace tessaline::platform {

namespace {

// GLib would otherwise try to start a bus (autolaunch) when none is running.
bool sessionBusAnnounced() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    // With an error_code a missing path counts as no socket instead of throwing.
    std::error_code ignored;
    return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ignored);
}

}  // namespace

bool emitSessionSignal(const std::string& objectPath, const std::string& interfaceName,
                       const std::string& member, std::int64_t argument) {
    if (!sessionBusAnnounced())
        return false;
    if (!g_variant_is_object_path(objectPath.c_str()) ||
        !g_dbus_is_interface_name(interfaceName.c_str()) ||
        !g_dbus_is_member_name(member.c_str())) {
        return false;
    }
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        g_clear_error(&error);
        return false;
    }
    bool sent = g_dbus_connection_emit_signal(
                    connection, nullptr, objectPath.c_str(), interfaceName.c_str(), member.c_str(),
                    g_variant_new("(x)", static_cast<gint64>(argument)), &error) != FALSE;
    // Emitting only queues the message, so a process ending right after could lose it without the
    // flush.
    if (sent)
        sent = g_dbus_connection_flush_sync(connection, nullptr, &error) != FALSE;
    g_clear_error(&error);
    g_object_unref(connection);
    return sent;
}

}  // namespace tessaline::platform
