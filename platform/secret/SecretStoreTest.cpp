// These tests run under testing/with-keyring: a private session bus with a
// throwaway gnome-keyring, never the member's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/secret/SecretStore.h"
#include "testing/support/SecretServiceTesting.h"

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = SecretLookup::Outcome;

constexpr Duration kWait = std::chrono::seconds(5);

// The secret a lookup found, nothing when the service said there is none; a
// lookup that got no answer fails the test.
std::optional<std::string> lookedUp(const SecretStore& store, const std::string& account) {
    SecretLookup found = store.lookup(account, kWait);
    EXPECT_NE(found.outcome, Outcome::unanswered) << account;
    if (!found.isFound())
        return std::nullopt;
    return found.secret;
}

// Every item under the two attributes, whatever wrote it.
int itemCount(const std::string& service, const std::string& account) {
    static const SecretSchema anyItem = {"any",
                                         SECRET_SCHEMA_DONT_MATCH_NAME,
                                         {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};
    GError* error = nullptr;
    GList* found =
        secret_password_search_sync(&anyItem, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                    service.c_str(), "account", account.c_str(), nullptr);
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
    EXPECT_EQ(lookedUp(store, "token"), std::nullopt);

    ASSERT_TRUE(store.store("token", "first"));
    ASSERT_TRUE(store.store("token", "second \u00e9\n"));
    ASSERT_TRUE(other.store("token", "other service"));
    ASSERT_TRUE(store.store("another-account", "kept"));

    EXPECT_EQ(lookedUp(store, "token"), "second \u00e9\n");
    EXPECT_EQ(itemCount("com.example.one", "token"), 1);
    EXPECT_EQ(lookedUp(other, "token"), "other service");

    store.clear("token");
    EXPECT_EQ(lookedUp(store, "token"), std::nullopt);
    EXPECT_EQ(itemCount("com.example.one", "token"), 0);
    EXPECT_EQ(lookedUp(store, "another-account"), "kept");
    EXPECT_EQ(lookedUp(other, "token"), "other service");
    store.clear("token");  // nothing left to clear: no failure
}

TEST(SecretStore, ItemsOfAnotherToolAreFoundReplacedAndCleared) {
    SecretStore store("com.example.tool");
    storeWithSecretTool("com.example.tool", "token", "from the tool");
    // A second item that only another attribute tells apart.
    storeWithSecretTool("com.example.tool", "token", "again from the tool", "note second");
    EXPECT_EQ(itemCount("com.example.tool", "token"), 2);
    EXPECT_TRUE(lookedUp(store, "token").has_value());

    ASSERT_TRUE(store.store("token", "ours"));
    EXPECT_EQ(itemCount("com.example.tool", "token"), 1);
    EXPECT_EQ(lookedUp(store, "token"), "ours");

    storeWithSecretTool("com.example.tool", "token", "once more", "note third");
    store.clear("token");
    EXPECT_EQ(itemCount("com.example.tool", "token"), 0);
}

// Counts the items the secret service reports deleted, on a connection of
// its own.
class DeletionWatch {
  public:
    DeletionWatch() : context_(g_main_context_new()) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        bus_ = address ? g_dbus_connection_new_for_address_sync(
                             address,
                             static_cast<GDBusConnectionFlags>(
                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                             nullptr, nullptr, &error)
                       : nullptr;
        g_free(address);
        if (!bus_) {
            ADD_FAILURE() << (error ? error->message : "no bus");
            g_clear_error(&error);
        } else {
            subscription_ = g_dbus_connection_signal_subscribe(
                bus_, nullptr, "org.freedesktop.Secret.Collection", "ItemDeleted", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, onDeleted, this, nullptr);
            roundTrip();  // the bus has the match rule from here on
        }
        g_main_context_pop_thread_default(context_);
    }
    ~DeletionWatch() {
        if (bus_) {
            g_dbus_connection_signal_unsubscribe(bus_, subscription_);
            g_object_unref(bus_);
        }
        g_main_context_unref(context_);
    }
    DeletionWatch(const DeletionWatch&) = delete;
    DeletionWatch& operator=(const DeletionWatch&) = delete;

    // Deletions so far: every signal the service sent before it answers a
    // call of ours has arrived by then.
    int count() {
        roundTrip();
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return deleted_;
    }

  private:
    void roundTrip() {
        GError* error = nullptr;
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }
    static void onDeleted(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, gpointer self) {
        ++static_cast<DeletionWatch*>(self)->deleted_;
    }

    GMainContext* context_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    int deleted_ = 0;
};

// A kill can come between any two calls: a new secret replaces the old one
// in place, so the account is never left without one.
TEST(SecretStore, ANewSecretReplacesTheOldInPlace) {
    SecretStore store("com.example.in-place");
    ASSERT_TRUE(store.store("token", "first"));
    DeletionWatch deletions;
    ASSERT_TRUE(store.store("token", "second"));
    EXPECT_EQ(deletions.count(), 0);
    EXPECT_EQ(lookedUp(store, "token"), "second");
    EXPECT_EQ(itemCount("com.example.in-place", "token"), 1);
}

// A service that does not answer within the wait (a loaded machine, a daemon
// still starting) may hold the secret: that is no "absent". Lookups meanwhile
// share the one waiting for its answer, which is then had.
TEST(SecretStore, AHangingSecretServiceLeavesTheLookupUnanswered) {
    SecretStore store("com.example.hang");
    ASSERT_TRUE(store.store("token", "stored"));
    {
        testing::SecretServicePause pause;
        EXPECT_EQ(store.lookup("token", 1s).outcome, Outcome::unanswered);
        EXPECT_EQ(store.lookup("token", 10ms).outcome, Outcome::unanswered);
    }
    EXPECT_EQ(lookedUp(store, "token"), "stored");
    EXPECT_EQ(lookedUp(store, "token"), "stored");
}

// Threads of this process that run our code: the ones named as the process
// is (the secret service library names its own).
int ownThreadCount() {
    auto comm = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        std::string name;
        std::getline(in, name);
        return name;
    };
    const std::string ours = comm("/proc/self/comm");
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        count += comm(task.path() / "comm") == ours ? 1 : 0;
    return count;
}

// A lookup left waiting on a hanging service belongs to its store: storing a
// new secret or dropping the store gives it up and joins its thread, so no
// thread of the store outlives it.
TEST(SecretStore, ALookupGivenUpLeavesNoThreadBehind) {
    {
        SecretStore warm("com.example.given-up");
        ASSERT_TRUE(warm.store("token", "stored"));
        EXPECT_EQ(lookedUp(warm, "token"), "stored");
    }
    const int before = ownThreadCount();
    testing::SecretServicePause pause;
    {
        SecretStore store("com.example.given-up");
        EXPECT_EQ(store.lookup("token", 10ms).outcome, Outcome::unanswered);
        EXPECT_EQ(store.lookup("other", 10ms).outcome, Outcome::unanswered);
    }
    EXPECT_EQ(ownThreadCount(), before);
}

TEST(SecretStore, WithoutASessionBusEveryOperationFailsAtOnce) {
    // A fresh process, so no connection to the test's private bus exists yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaline-bus", 1);
            SecretStore store("com.example.nobus");
            bool stored = store.store("token", "secret");
            // An answer that came at once, within the long wait.
            SecretLookup found = store.lookup("token", 60s);
            store.clear("token");
            std::fprintf(stderr, "stored=%d outcome=%s\n", stored ? 1 : 0,
                         found.outcome == Outcome::absent ? "absent" : "other");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "stored=0 outcome=absent");
}

}  // namespace
}  // namespace tessaline::platform
