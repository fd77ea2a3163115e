#include "platform/secret/SecretStore.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaline::platform {
namespace {

// Matching ignores the schema name, so items written by other tools under the
// same two attributes count as ours.
const SecretSchema& tokenSchema() {
    static const SecretSchema schema = {"com.tessaline.Token",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return schema;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error)
            g_error_free(error);
    }
};

SecretLookup lookupNow(const std::string& service, const std::string& account,
                       GCancellable* cancellable) {
    ErrorHolder failure;
    gchar* found =
        secret_password_lookup_sync(&tokenSchema(), cancellable, &failure.error, "service",
                                    service.c_str(), "account", account.c_str(), nullptr);
    if (!found) {
        // The bus giving up on a service that never answered is no answer
        // either (a caller that joined this lookup late sees it), and nor is
        // a lookup given up.
        const GError* error = failure.error;
        if (error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)))
            return SecretLookup::unanswered();
        // Any other failure (no bus, no daemon) comes at once: there is no
        // secret to be had.
        return SecretLookup::absent();
    }
    std::string secret(found);
    bool valid = g_utf8_validate(found, -1, nullptr);
    secret_password_free(found);
    if (!valid)
        return SecretLookup::absent();
    return SecretLookup::found(std::move(secret));
}

// Removes the account's items that do not hold `kept`: what another tool left
// under the same attributes, in this collection or another. An item whose
// secret cannot be read (a locked collection) goes too.
void removeItemsNotHolding(const std::string& service, const std::string& account,
                           const std::string& kept) {
    ErrorHolder failure;
    GList* items = secret_password_search_sync(
        &tokenSchema(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &failure.error, "service", service.c_str(), "account", account.c_str(), nullptr);
    for (GList* at = items; at != nullptr; at = at->next) {
        if (!SECRET_IS_ITEM(at->data))
            continue;
        auto* item = SECRET_ITEM(at->data);
        SecretValue* value = secret_item_get_secret(item);
        const gchar* text = value ? secret_value_get_text(value) : nullptr;
        bool holdsKept = text != nullptr && kept == text;
        if (value)
            secret_value_unref(value);
        if (!holdsKept) {
            ErrorHolder ignored;
            secret_item_delete_sync(item, nullptr, &ignored.error);
        }
    }
    g_list_free_full(items, g_object_unref);
}

}  // namespace

// What a lookup's worker hands back; shared with the callers waiting for it,
// who may give up before it comes.
struct LookupResult {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SecretLookup result;
};

// One lookup under way or done, and the thread it runs on. Forgetting it
// (a new secret is stored, the store goes) gives the lookup up and joins its
// thread: the secret service's answer is not waited for.
struct SecretStore::PendingLookup {
    std::shared_ptr<LookupResult> shared = std::make_shared<LookupResult>();
    GCancellable* cancellable = g_cancellable_new();
    std::thread worker;

    PendingLookup(const std::string& service, const std::string& account) {
        worker = std::thread(
            [shared = shared, cancellable = g_object_ref(cancellable), service, account] {
                SecretLookup result =
                    lookupNow(service, account, static_cast<GCancellable*>(cancellable));
                g_object_unref(cancellable);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->result = std::move(result);
                    shared->finished = true;
                }
                shared->done.notify_all();
            });
    }
    ~PendingLookup() {
        g_cancellable_cancel(cancellable);
        worker.join();
        g_object_unref(cancellable);
    }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

    bool finished() {
        std::lock_guard lock(shared->mutex);
        return shared->finished;
    }
};

SecretStore::SecretStore(std::string service) : service_(std::move(service)) {}

bool SecretStore::store(const std::string& account, const std::string& secret) const {
    // A lookup still waiting for its answer would bring the secret this one
    // replaces.
    forgetPendingLookup(account);
    ErrorHolder failure;
    std::string label = service_ + " (" + account + ")";
    // Replaces the item with the same attributes in the collection in place,
    // so that a kill at any moment leaves either secret, never none.
    if (secret_password_store_sync(&tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   secret.c_str(), nullptr, &failure.error, "service",
                                   service_.c_str(), "account", account.c_str(), nullptr) != TRUE)
        return false;
    removeItemsNotHolding(service_, account, secret);
    return true;
}

SecretLookup SecretStore::lookup(const std::string& account, Duration timeout) const {
    std::shared_ptr<LookupResult> pending;
    std::shared_ptr<PendingLookup> done;
    {
        std::lock_guard lock(lookups_->mutex);
        auto& slot = lookups_->byAccount[account];
        // A lookup that has answered is asked again: the secret may have
        // changed since.
        if (slot && slot->finished())
            done = std::move(slot);
        if (!slot)
            slot = std::make_shared<PendingLookup>(service_, account);
        pending = slot->shared;
    }
    done.reset();  // joins a thread that has returned, unlocked
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeout, [&] { return pending->finished; }))
        return SecretLookup::unanswered();
    return pending->result;
}

void SecretStore::forgetPendingLookup(const std::string& account) const {
    std::shared_ptr<PendingLookup> forgotten;
    {
        std::lock_guard lock(lookups_->mutex);
        auto at = lookups_->byAccount.find(account);
        if (at == lookups_->byAccount.end())
            return;
        forgotten = std::move(at->second);
        lookups_->byAccount.erase(at);
    }
    // Gives the lookup up and joins its thread, unlocked: other accounts'
    // lookups go on meanwhile.
}

void SecretStore::clear(const std::string& account) const {
    forgetPendingLookup(account);
    ErrorHolder failure;
    // Removes every matching item, however many other tools left.
    secret_password_clear_sync(&tokenSchema(), nullptr, &failure.error, "service", service_.c_str(),
                               "account", account.c_str(), nullptr);
}

}  // namespace tessaline::platform
