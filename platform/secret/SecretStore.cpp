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

SecretLookup lookupNow(const std::string& service, const std::string& account) {
    ErrorHolder failure;
    gchar* found =
        secret_password_lookup_sync(&tokenSchema(), nullptr, &failure.error, "service",
                                    service.c_str(), "account", account.c_str(), nullptr);
    if (!found) {
        // The bus giving up on a service that never answered is no answer
        // either (a caller that joined this lookup late sees it).
        const GError* error = failure.error;
        if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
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

// What a lookup worker hands back; shared so that a worker finishing after
// its callers gave up still has somewhere to write.
struct SecretStore::PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    SecretLookup result;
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
    std::shared_ptr<PendingLookup> pending;
    {
        std::lock_guard lock(lookups_->mutex);
        auto& slot = lookups_->byAccount[account];
        if (!slot) {
            slot = std::make_shared<PendingLookup>();
            std::thread([job = slot, lookups = lookups_, service = service_, account] {
                SecretLookup result = lookupNow(service, account);
                {
                    std::lock_guard lock(job->mutex);
                    job->result = std::move(result);
                    job->finished = true;
                }
                job->done.notify_all();
                std::lock_guard lock(lookups->mutex);
                auto at = lookups->byAccount.find(account);
                if (at != lookups->byAccount.end() && at->second == job)
                    lookups->byAccount.erase(at);
            }).detach();
        }
        pending = slot;
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeout, [&] { return pending->finished; }))
        return SecretLookup::unanswered();
    return pending->result;
}

void SecretStore::forgetPendingLookup(const std::string& account) const {
    std::lock_guard lock(lookups_->mutex);
    lookups_->byAccount.erase(account);
}

void SecretStore::clear(const std::string& account) const {
    forgetPendingLookup(account);
    ErrorHolder failure;
    // Removes every matching item, however many other tools left.
    secret_password_clear_sync(&tokenSchema(), nullptr, &failure.error, "service", service_.c_str(),
                               "account", account.c_str(), nullptr);
}

}  // namespace tessaline::platform
