#pragma once

#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace tessaline::core {

struct ToolParameter {
    std::string name;
    std::string type;  // "string" or "integer"
    std::string description;
};

// {"type": "object", "properties": {...}} with "required" only when some
// parameter is required.
platform::Json inputSchema(const std::vector<ToolParameter>& parameters,
                           const std::vector<std::string>& required = {});

}  // namespace tessaline::core
