// These tests run under testing/with-keyring: a private session bus with a
// throwaway gnome-keyring, never the member's own.
#include "platform/secret/SecretStore.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWait = std::chrono::seconds(5);

// Every item under the two attributes, whatever wrote it.
int itemCount(const std::string& service, const std::string& account) {
    static const SecretSchema anyItem = {
        "any", SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    GList* found = secret_password_search_sync(&anyItem, SECRET_SEARCH_ALL, nullptr, &error,
                                               "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    int count = static_cast<int>(g_list_length(found));
    g_list_free_full(found, g_object_unref);
    return count;
}

// Stores an item the way another tool does, with its own label and schema.
void storeWithSecretTool(const std::string& service, const std::string& account,
                         const std::string& secret, const std::string& moreAttributes = "") {
    std::string command = "secret-tool store --label='another tool' service '" + service +
                          "' account '" + account + "' " + moreAttributes;
    FILE* pipe = ::popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    std::fputs(secret.c_str(), pipe);
    ASSERT_EQ(::pclose(pipe), 0);
}

TEST(SecretStore, StoresLooksUpReplacesAndClears) {
    SecretStore store("com.example.one");
    SecretStore other("com.example.two");
    EXPECT_EQ(store.lookup("token", kWait), std::nullopt);

    ASSERT_TRUE(store.store("token", "first"));
    ASSERT_TRUE(store.store("token", "second \u00e9\n"));
    ASSERT_TRUE(other.store("token", "other service"));
    ASSERT_TRUE(store.store("another-account", "kept"));

    EXPECT_EQ(store.lookup("token", kWait), "second \u00e9\n");
    EXPECT_EQ(itemCount("com.example.one", "token"), 1);
    EXPECT_EQ(other.lookup("token", kWait), "other service");

    store.clear("token");
    EXPECT_EQ(store.lookup("token", kWait), std::nullopt);
    EXPECT_EQ(itemCount("com.example.one", "token"), 0);
    EXPECT_EQ(store.lookup("another-account", kWait), "kept");
    EXPECT_EQ(other.lookup("token", kWait), "other service");
    store.clear("token");  // nothing left to clear: no failure
}

TEST(SecretStore, ItemsOfAnotherToolAreFoundReplacedAndCleared) {
    SecretStore store("com.example.tool");
    storeWithSecretTool("com.example.tool", "token", "from the tool");
    // A second item that only another attribute tells apart.
    storeWithSecretTool("com.example.tool", "token", "again from the tool", "note second");
    EXPECT_EQ(itemCount("com.example.tool", "token"), 2);
    EXPECT_TRUE(store.lookup("token", kWait).has_value());

    ASSERT_TRUE(store.store("token", "ours"));
    EXPECT_EQ(itemCount("com.example.tool", "token"), 1);
    EXPECT_EQ(store.lookup("token", kWait), "ours");

    storeWithSecretTool("com.example.tool", "token", "once more", "note third");
    store.clear("token");
    EXPECT_EQ(itemCount("com.example.tool", "token"), 0);
}

// The process that owns the secret service's name on the bus.
pid_t secretServicePid() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

TEST(SecretStore, AHangingSecretServiceCountsAsNoItem) {
    SecretStore store("com.example.hang");
    ASSERT_TRUE(store.store("token", "stored"));
    pid_t daemon = secretServicePid();
    ASSERT_GT(daemon, 0);

    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    std::optional<std::string> whileHanging = store.lookup("token", 1s);
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);

    EXPECT_EQ(whileHanging, std::nullopt);
    EXPECT_EQ(store.lookup("token", kWait), "stored");
}

TEST(SecretStore, WithoutASessionBusEveryOperationFailsAtOnce) {
    // A fresh process, so no connection to the test's private bus exists yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaline-bus", 1);
            SecretStore store("com.example.nobus");
            bool stored = store.store("token", "secret");
            std::optional<std::string> found = store.lookup("token", 60s);
            store.clear("token");
            std::fprintf(stderr, "stored=%d found=%d\n", stored ? 1 : 0, found ? 1 : 0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "stored=0 found=0");
}

}  // namespace
}  // namespace tessaline::platform
