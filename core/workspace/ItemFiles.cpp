/*
 * Applies the one size bound, kMaxItemFileBytes, to every read and hash offered here.
 */
#include "core/workspace/ItemFiles.h"

#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

std::string itemFileBoundText() {
    // Shifting right by 20 divides by 1 MiB, so 4194304 gives "4"; a fraction of a MiB would be
    // dropped.
    return std::to_string(kMaxItemFileBytes >> 20) + " MiB";
}

std::optional<std::string> readItemFile(const std::filesystem::path& path) {
    return platform::readRegularFileUpTo(path, kMaxItemFileBytes);
}

std::optional<std::string> readItemFileAt(int folder, const char* name) {
    return platform::readRegularFileUpToAt(folder, name, kMaxItemFileBytes);
}

std::string itemFileHash(const std::filesystem::path& path) {
    return platform::fileSha256Hex(path, kMaxItemFileBytes);
}

}  // namespace tessaline::core
