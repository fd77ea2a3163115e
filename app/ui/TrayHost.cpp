/*
 * Asks two independent questions about the desktop, one over D-Bus and one over the X11 connection
 * Qt already holds. Each check works from the cheapest condition to a blocking round trip and
 * returns false as soon as a step fails, so an error reads the same as an absent tray. Nothing is
 * cached: a later call sees a host that has appeared since.
 */
#include "app/ui/TrayHost.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>
#include <string>

namespace tessaline::app::ui {

bool statusNotifierHostPresent() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return false;
    static const QString kWatcher = "org.kde.StatusNotifierWatcher";
    // A registered watcher is not enough, since it can run with no host to draw icons; hence the
    // property query below.
    if (!bus.interface()->isServiceRegistered(kWatcher).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << kWatcher << QString("IsStatusNotifierHostRegistered");
    // Blocks the caller for at most 1000 ms; a timeout comes back as an error message, which the
    // type check turns into false.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

bool xembedTrayPresent() {
    if (QGuiApplication::platformName() != "xcb")
        return false;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr)
        return false;
    xcb_connection_t* connection = x11->connection();
    // The tray of the default screen: DISPLAY's screen number, 0 when absent.
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY"); display != nullptr) {
        const std::string text(display);
        const auto dot = text.rfind('.');
        const auto colon = text.rfind(':');
        // The dot counts only after the last colon, as a host name may hold dots: ":1.2" gives 2,
        // "a.b:0" keeps 0.
        if (dot != std::string::npos && colon != std::string::npos && dot > colon)
            screen = std::atoi(text.c_str() + dot + 1);
    }
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr),
        &std::free);
    // The atom outlives a tray that has quit, so only a current owner of the selection proves one
    // is running.
    return owner && owner->owner != XCB_NONE;
}

}  // namespace tessaline::app::ui
