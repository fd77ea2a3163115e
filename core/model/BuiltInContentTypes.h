#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tessaline::core {

// The twelve built-in content types, the statuses valid for each and the
// priorities valid for all: the vocabulary an item file is validated against.
// Constants; every holder takes its own copy.
namespace builtin {

const std::set<std::string>& knownTypeKeys();
const std::map<std::string, std::set<std::string>>& validStatuses();
const std::set<std::string>& validPriorities();

bool isKnownTypeKey(std::string_view text);
// The statuses of a built-in type; nothing for any other key.
std::optional<std::set<std::string>> statusesFor(std::string_view typeKey);
bool isValidPriority(std::string_view text);

}  // namespace builtin

// The texts in ascending code-point order joined with ", ".
std::string sortedListing(const std::set<std::string>& texts);

}  // namespace tessaline::core
