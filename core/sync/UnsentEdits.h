#pragma once

// The one rule that tells an item file holding an edit not yet sent from a
// file this program wrote and merely left behind a newer row.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/ContentItem.h"

namespace tessaline::core {

// The hash of the item file the download writes for a stored row.
std::string renderedHash(const ContentItem& row);

// Whether an item file whose bytes hash to `fileHash` holds an edit not yet
// sent: it is neither what this program last wrote or sent for the item
// (`base`, absent for files written before bases were kept), nor the row as
// the download renders it, nor the cloud's own hash of it. A row advanced by
// the change batch being applied never makes the file an edit: the base
// still names the bytes written for the version before.
bool holdsUnsentEdit(std::string_view fileHash, const ContentItem& row,
                     const std::optional<std::string>& base);

}  // namespace tessaline::core
