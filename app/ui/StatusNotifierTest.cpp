// The tray on a desktop whose tray host speaks StatusNotifier over D-Bus: a
// watcher of this test's own on a private session bus, the program on an
// Xvfb display of its own. The watcher comes late, as after a login.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/InstanceChannel.h"
#include "testing/blackbox/TrayProgram.h"
#include "testing/main/TempDir.h"
#include "testing/support/OffscreenApplicationTesting.h"

extern char** environ;

namespace tessaline::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command and returns what it printed. The exit status is dropped, so a command that
// could not start and one that printed nothing both give an empty string, which is what the
// callers test for. Error output is included only if the command itself redirects it.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        // A line longer than 511 characters arrives in several pieces, which the appending joins
        // again.
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// A process started with its standard output (and error) in a file; killed
// with the test.
struct Child {
    // Stays -1 if nothing was started. The destructor has to check this, since kill() with -1
    // signals every process it may reach.
    pid_t pid = -1;
    // The arguments are taken by value and the environment is copied because posix_spawnp wants
    // writable char pointers. Those point into the strings, which therefore stay untouched until
    // the call is over. The child sees exactly the given environment and inherits no variable from
    // the test.
    Child(std::vector<std::string> arguments, const std::vector<std::string>& environment,
          const fs::path& output) {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // Both arrays need a closing null pointer, as that is how their length is known.
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (std::string& variable : env)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        // Has to come after the open, so that descriptor 2 becomes a copy of the file and not of
        // the test's own output.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // Waiting after the signal collects the process and makes sure it has ended before objects
        // declared earlier in the test, such as the temporary directory, are destroyed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The watcher: says a host is registered and records the items that register.
class Watcher final : public QDBusVirtualObject {
  public:
    // Just the interface part; handleMessage puts the document type and the node element around
    // it.
    QString introspect(const QString&) const override {
        return "<interface name=\"org.kde.StatusNotifierWatcher\">"
               "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" "
               "direction=\"in\"/></method>"
               "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" "
               "direction=\"in\"/></method>"
               "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
               "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
               "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
               "</interface>";
    }
    // Receives the calls made to the watcher's path and answers them all, returning true so that
    // Qt sends no error of its own. A call it does not know gets an empty reply, which spares the
    // caller a wait until its timeout.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        QDBusMessage reply;
        if (message.member() == "Introspect") {
            reply = message.createReply(
                "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>" +
                introspect({}) + "</node>");
        } else if (message.member() == "RegisterStatusNotifierItem" &&
                   !message.arguments().isEmpty()) {
            // The item's bus name, or (as some items send) its path on the caller.
            const QString service = message.arguments().first().toString();
            // A path such as "/StatusNotifierItem" sent by ":1.5" is recorded as ":1.5", while a
            // bus name is kept as sent. Either way the entry can serve as a destination, which the
            // test relies on below.
            items.push_back(service.startsWith('/') ? message.service().toStdString()
                                                    : service.toStdString());
            reply = message.createReply();
        } else if (message.member() == "Get" && message.arguments().size() == 2) {
            const QString property = message.arguments().at(1).toString();
            QVariant value;
            if (property == "IsStatusNotifierHostRegistered")
                value = true;
            else if (property == "ProtocolVersion")
                value = 0;
            else
                value = QStringList();
            // The standard Get call returns a variant, so the value is wrapped; a bare boolean
            // would have the wrong signature.
            reply = message.createReply(QVariant::fromValue(QDBusVariant(value)));
        } else {
            reply = message.createReply();
        }
        connection.send(reply);
        return true;
    }

    std::vector<std::string> items;
};

// The order of the steps is the point here. Bus and display come first, then the program, which
// has to report "window" while there is no watcher, and then the watcher, after which it has to
// report "icon". The menu is then read over the bus, and finally repeated presses have to pass
// without a signal.
TEST(StatusNotifierTest, ItemRegistersWithALateWatcherAndItsMenuListsTheRows) {
    for (const char* tool : {"Xvfb", "dbus-daemon", "gdbus"}) {
        // "command -v" prints nothing for a tool that is not installed; the test is then skipped,
        // not failed.
        if (run(std::string("command -v ") + tool).empty())
            GTEST_SKIP() << tool << " is needed (scripts/install-deps)";
    }
    ui::offscreenApplication();
    testsupport::TempDir home("tessaline-sni-home");
    const fs::path runtime = home.path() / "run";
    fs::create_directories(runtime);
    // A runtime directory is expected to be open to its owner alone, so other permission bits are
    // replaced.
    fs::permissions(runtime, fs::perms::owner_all);

    // A private bus and display of this test.
    const std::string address =
        run("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
    ASSERT_FALSE(address.empty());
    // The daemon prints its address on the first line and its process id on the second:
    // "unix:path=/tmp/x\n4321\n" gives that path as the address and 4321 as the id.
    const std::string busAddress = address.substr(0, address.find('\n'));
    const pid_t busPid = std::atoi(address.substr(address.find('\n') + 1).c_str());
    // With --fork the daemon is not a child of this process and cannot be waited for, so Child
    // does not fit and a signal has to do.
    struct StopBus {
        pid_t pid;
        ~StopBus() { ::kill(pid, SIGTERM); }
    } stopBus{busPid};
    int fds[2];
    // Descriptors from pipe() stay open across the spawn, so the number given to Xvfb is valid
    // there too.
    ASSERT_EQ(::pipe(fds), 0);
    const std::string displayFd = std::to_string(fds[1]);
    std::vector<std::string> xvfbArguments = {"Xvfb", "-displayfd", displayFd,   "-screen",
                                              "0",    "800x600x24", "-nolisten", "tcp"};
    // Xvfb picks a free display itself and writes its number to the pipe once it is ready. The
    // test's own write end is closed next; otherwise the read below would block for good if Xvfb
    // ended without writing.
    Child xvfb(xvfbArguments, {}, home.path() / "xvfb.txt");
    ::close(fds[1]);
    std::string display;
    char c = 0;
    // Reads up to the line end, so "7\n" becomes DISPLAY=:7. If Xvfb fails, the pipe ends and the
    // string stays empty.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty());

    std::vector<std::string> environment = {
        "HOME=" + home.path().string(),
        "PATH=" + std::string(std::getenv("PATH")),
        "DISPLAY=:" + display,
        "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
        "TESSALINE_TEST_CONTROL=1",
        "LSAN_OPTIONS=suppressions=" TESSALINE_LSAN_SUPPRESSIONS,
        testsupport::kNoLeakCheckAtExit,
    };
    const fs::path output = home.path() / "tray.txt";
    Child tray({TESSALINE_BINARY}, environment, output);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const InstancePaths paths = instancePaths(home.path() / "Tessaline");
    // Sends one line to the program and returns its first answer. Other outcomes than the two
    // handled here are retried 1000 times with 20 ms between, at least 20 seconds in all, which
    // covers the program's start. No answer ends the attempts at once with an empty string.
    auto ask = [&](const std::string& line) {
        std::vector<std::string> answers;
        for (int i = 0; i < 1000; ++i) {
            const auto outcome = forwardToInstance(paths, {line}, 20s, &answers);
            if (outcome == ForwardOutcome::delivered)
                return answers.at(0);
            if (outcome == ForwardOutcome::noAnswer)
                return std::string();
            std::this_thread::sleep_for(20ms);
        }
        return std::string();
    };
    ASSERT_EQ(ask("state"), "window");

    // The watcher arrives after the program started.
    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromStdString(busAddress), "watcher");
    ASSERT_TRUE(bus.isConnected());
    Watcher watcher;
    // The object is registered before the name, so whoever sees the name appear finds the object
    // already there.
    ASSERT_TRUE(bus.registerVirtualObject("/StatusNotifierWatcher", &watcher));
    ASSERT_TRUE(bus.registerService("org.kde.StatusNotifierWatcher"));
    // The registration is handled while this thread processes events, so a plain sleep would not
    // do. The limit of 1500 rounds, at least 5 ms each, keeps a program that never registers from
    // hanging the test.
    for (int i = 0; i < 1500 && watcher.items.empty(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    ASSERT_FALSE(watcher.items.empty())
        << "the item never registered; tray: " << ask("state") << "\n"
        << run("cat '" + output.string() + "'");
    EXPECT_EQ(ask("state"), "icon");

    auto layout = [&] {
        // Asks for the whole menu: parent 0 is the root, -1 means all levels and the empty list
        // all properties. The "--" keeps -1 from being read as an option, and errors go into the
        // result so that a failure shows them.
        return run(
            "gdbus call --address '" + busAddress + "' --dest '" + watcher.items.front() +
            "' --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' "
            "2>&1");
    };
    // The model's rows, in order.
    auto rowsInOrder = [](const std::string& menu) {
        // Each search starts where the last row was found, so the right rows in the wrong order
        // fail. The quotes make a label match as a whole; other entries in between are allowed.
        std::size_t at = 0;
        for (const char* row : {"'Tessaline \u2014 Not signed in'", "'Sign In'", "'Quit'"}) {
            at = menu.find(row, at);
            if (at == std::string::npos)
                return false;
        }
        return true;
    };
    const std::string menu = layout();
    EXPECT_TRUE(rowsInOrder(menu)) << menu;

    // Each signal the host hears makes it fetch the menu or the icon again.
    // A published change that leaves them as they were sends none. (Sign In
    // without a configured backend publishes its error, which the menu does
    // not show; the notice saying so is a window of its own.)
    // QAction::trigger() stands in for a slot of this test.
    const QString item = QString::fromStdString(watcher.items.front());
    int sent = 0;
    QAction heard;
    QObject::connect(&heard, &QAction::triggered, [&] { ++sent; });
    // A connection that failed would also leave the count at 0, so each one is asserted.
    for (const auto& [path, interfaceName, name] :
         {std::tuple{"/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated"},
          std::tuple{"/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated"},
          std::tuple{"/StatusNotifierItem", "org.kde.StatusNotifierItem", "NewIcon"}})
        ASSERT_TRUE(bus.connect(item, path, interfaceName, name, &heard, SLOT(trigger())));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ask("press Sign In"), "ok");
    // The item's reply comes after every signal it sent before it.
    QDBusMessage get =
        QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
    get << 0 << -1 << QStringList();
    // Made on the connection that listens for the signals, as the order holds between one sender
    // and one receiver. An error or a timeout would mean that signals might still be on their way,
    // so the type is checked.
    EXPECT_EQ(bus.call(get, QDBus::Block, 20000).type(), QDBusMessage::ReplyMessage);
    // The blocking call does not run the slots; signals that came in meanwhile are counted here,
    // before the count is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(rowsInOrder(layout()));

    bus.unregisterService("org.kde.StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("watcher");
}

}  // namespace
}  // namespace tessaline::app
