#include "desktop/KeychainManager.h"

#include <cstdlib>
#include <system_error>

#include "platform/fs/Files.h"
#include "platform/fs/HomeFolder.h"
#include "platform/fs/SafePath.h"
#include "platform/text/Unicode.h"

namespace tessaline::desktop {

KeychainManager::KeychainManager(std::string service, platform::Logger log,
                                 platform::Duration readTimeout)
    : store_(std::move(service)), log_(std::move(log)), readTimeout_(readTimeout) {}

std::filesystem::path KeychainManager::legacyTokenFile(const std::string& account) {
    // The account names are the program's own; one that is no plain file name
    // (none is) would name no file rather than another one. Nor does a home
    // that is not known: a relative HOME must not make a token of a file
    // below the folder the program was started in.
    const std::filesystem::path home = platform::homeFolder();
    if (platform::segmentProblem(account) || home.empty())
        return {};
    return home / "Tessaline" / ".tokens" / account;
}

void KeychainManager::saveToken(const std::string& token, const std::string& account) const {
    if (!store_.store(account, token)) {
        log_("\u26a0\ufe0f Failed to store token in Keychain for account: " + account);
        return;
    }
    removeLegacyTokenFile(account);
}

platform::SecretLookup KeychainManager::retrieveToken(const std::string& account) const {
    platform::SecretLookup stored = store_.lookup(account, readTimeout_);
    if (stored.isFound())
        return stored;
    const bool answered = stored.outcome == platform::SecretLookup::Outcome::absent;
    std::optional<std::string> legacy = readLegacyTokenFile(account);
    if (!legacy) {
        if (!answered)
            log_("\u26a0\ufe0f Keychain did not answer in time for account: " + account);
        return stored;
    }
    // A store into a service that did not answer would block: the move waits
    // for a read that gets one.
    if (answered && store_.store(account, *legacy)) {
        removeLegacyTokenFile(account);
        log_("Migrated token from file to Keychain for account: " + account);
    }
    return platform::SecretLookup::found(std::move(*legacy));
}

void KeychainManager::deleteToken(const std::string& account) const {
    removeLegacyTokenFile(account);
    store_.clear(account);
}

std::optional<std::string> KeychainManager::readLegacyTokenFile(const std::string& account) {
    std::filesystem::path path = legacyTokenFile(account);
    std::error_code error;
    // A folder in the file's place reads as nothing rather than as an empty token.
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return std::nullopt;
    std::string token;
    try {
        token = platform::readWholeFile(path);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
    if (!platform::isValidUtf8(token))
        return std::nullopt;
    return token;
}

void KeychainManager::removeLegacyTokenFile(const std::string& account) const {
    std::filesystem::path path = legacyTokenFile(account);
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove(path, ignored);
}

}  // namespace tessaline::desktop
