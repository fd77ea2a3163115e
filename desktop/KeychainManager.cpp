#include "desktop/KeychainManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/HomeFolder.h"
#include "platform/fs/PrivateFile.h"
#include "platform/fs/SafePath.h"
#include "platform/text/Unicode.h"

namespace tessaline::desktop {
namespace {

// Far above any token the service issues (an access token is a few KiB at
// most); a larger file holds no token of ours.
constexpr std::size_t kLargestToken = 16 * 1024;

// The legacy file open for reading when it may hold the member's token: a
// regular file of the member's (platform/fs/PrivateFile), with no other name,
// that no other user may write, of a token's size, in a folder of the
// member's that is no link. Anything that may write in the workspace could
// have put a link to another private file there, or a token of another
// account. Otherwise an invalid descriptor and, unless nothing is there, why
// the file is not used. `folder` receives the open folder when asked for.
platform::FileDescriptor openLegacyTokenFile(const std::filesystem::path& path,
                                             std::string& problem,
                                             platform::FileDescriptor* folder = nullptr) {
    platform::FileDescriptor parent(
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) {
        if (errno == ELOOP || errno == ENOTDIR)
            problem = "lies in a folder that is a symbolic link or no folder";
        return {};
    }
    platform::FileDescriptor fd(
        ::openat(parent.get(), path.filename().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP)
            problem = "is a symbolic link";
        else if (errno != ENOENT)
            problem = std::string("cannot be opened: ") + std::strerror(errno);
        return {};
    }
    struct stat status {};
    struct stat folderStatus {};
    struct stat workspaceStatus {};
    if (::fstat(fd.get(), &status) != 0 || ::fstat(parent.get(), &folderStatus) != 0 ||
        ::fstatat(parent.get(), "..", &workspaceStatus, 0) != 0) {
        problem = std::string("cannot be looked at: ") + std::strerror(errno);
        return {};
    }
    if (std::optional<std::string> reason = platform::privateFileProblem(status, folderStatus)) {
        problem = *reason;
        return {};
    }
    // The tokens' folder is an entry of the workspace's in turn: one another
    // user put there, in which a file of their own passes the check above, is
    // theirs, not the folder the program made.
    if (!platform::isAcceptedOwner(folderStatus.st_uid, workspaceStatus)) {
        problem = "lies in a folder of another user";
        return {};
    }
    if ((status.st_mode & 022) != 0) {
        problem = "is writable by other users";
        return {};
    }
    if (status.st_size <= 0 || static_cast<std::uintmax_t>(status.st_size) > kLargestToken) {
        problem = "is not of a token's size (" + std::to_string(status.st_size) + " bytes)";
        return {};
    }
    if (folder)
        *folder = std::move(parent);
    return fd;
}

}  // namespace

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

std::optional<std::string> KeychainManager::readLegacyTokenFile(const std::string& account) const {
    const std::filesystem::path path = legacyTokenFile(account);
    if (path.empty())
        return std::nullopt;
    std::string problem;
    platform::FileDescriptor fd = openLegacyTokenFile(path, problem);
    if (!fd) {
        if (!problem.empty())
            log_("Ignored the token file " + path.string() + ": it " + problem);
        return std::nullopt;
    }
    std::string token(kLargestToken + 1, '\0');
    std::size_t got = 0;
    while (got < token.size()) {
        const ssize_t count = ::read(fd.get(), token.data() + got, token.size() - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    token.resize(got);
    // The size was checked before, but the file may have grown since.
    if (got == 0 || got > kLargestToken || !platform::isValidUtf8(token)) {
        log_("Ignored the token file " + path.string() + ": it holds no token");
        return std::nullopt;
    }
    return token;
}

void KeychainManager::removeLegacyTokenFile(const std::string& account) const {
    const std::filesystem::path path = legacyTokenFile(account);
    if (path.empty())
        return;
    // Only a file that would be read as a token is removed: anything else
    // there is left for the member to see.
    std::string problem;
    platform::FileDescriptor folder;
    if (openLegacyTokenFile(path, problem, &folder))
        ::unlinkat(folder.get(), path.filename().c_str(), 0);
}

}  // namespace tessaline::desktop
