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
    static const SecretSchema schema = {
        "com.tessaline.Token",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return schema;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error)
            g_error_free(error);
    }
};

// What a lookup worker hands back; shared so that a worker finishing after
// its caller gave up still has somewhere to write.
struct LookupResult {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> secret;
};

std::optional<std::string> lookupNow(const std::string& service, const std::string& account) {
    ErrorHolder failure;
    gchar* found = secret_password_lookup_sync(&tokenSchema(), nullptr, &failure.error,
                                               "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (!found)
        return std::nullopt;
    std::string secret(found);
    bool valid = g_utf8_validate(found, -1, nullptr);
    secret_password_free(found);
    if (!valid)
        return std::nullopt;
    return secret;
}

}  // namespace

SecretStore::SecretStore(std::string service) : service_(std::move(service)) {}

bool SecretStore::store(const std::string& account, const std::string& secret) const {
    clear(account);
    ErrorHolder failure;
    std::string label = service_ + " (" + account + ")";
    return secret_password_store_sync(&tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                      secret.c_str(), nullptr, &failure.error, "service",
                                      service_.c_str(), "account", account.c_str(),
                                      nullptr) == TRUE;
}

std::optional<std::string> SecretStore::lookup(const std::string& account,
                                               Duration timeout) const {
    auto result = std::make_shared<LookupResult>();
    std::thread([result, service = service_, account] {
        std::optional<std::string> secret = lookupNow(service, account);
        std::lock_guard lock(result->mutex);
        result->secret = std::move(secret);
        result->finished = true;
        result->done.notify_all();
    }).detach();
    std::unique_lock lock(result->mutex);
    if (!result->done.wait_for(lock, timeout, [&] { return result->finished; }))
        return std::nullopt;
    return result->secret;
}

void SecretStore::clear(const std::string& account) const {
    ErrorHolder failure;
    // Removes every matching item, however many other tools left.
    secret_password_clear_sync(&tokenSchema(), nullptr, &failure.error, "service",
                               service_.c_str(), "account", account.c_str(), nullptr);
}

}  // namespace tessaline::platform
