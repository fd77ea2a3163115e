/*
 * Compares the file's hash with the base, then with the row's own hash, and renders the row only
 * when neither matches, since that means serializing and hashing it.
 */
#include "core/sync/UnsentEdits.h"

#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

std::string renderedHash(const ContentItem& row) {
    return platform::sha256Hex(MarkdownSerializer::serialize(row));
}

bool holdsUnsentEdit(std::string_view fileHash, const ContentItem& row,
                     const std::optional<std::string>& base) {
    if (base && fileHash == *base)
        return false;
    if (row.contentHash && fileHash == *row.contentHash)
        return false;
    return fileHash != renderedHash(row);
}

}  // namespace tessaline::core
