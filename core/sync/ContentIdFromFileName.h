#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaline::core {

// "TSK-GRO-000042" from ".../tsk-gro-000042-plan.md": the first two pieces
// of the name and a third of six numeric characters, upper-cased.
std::optional<std::string> contentIdFromFileName(std::string_view path);

}  // namespace tessaline::core
