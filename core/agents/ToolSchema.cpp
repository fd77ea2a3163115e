/*
 * Turns a list of tool parameters into a JSON object schema, each stored under its name, so a
 * repeated name keeps the last entry.
 */
#include "core/agents/ToolSchema.h"

namespace tessaline::core {

platform::Json inputSchema(const std::vector<ToolParameter>& parameters,
                           const std::vector<std::string>& required) {
    platform::Json properties = platform::Json::object();
    for (const ToolParameter& parameter : parameters) {
        properties[parameter.name] = {{"type", parameter.type},
                                      {"description", parameter.description}};
    }
    platform::Json schema{{"type", "object"}, {"properties", properties}};
    // The names are copied as given; the caller keeps them in step with parameters.
    if (!required.empty())
        schema["required"] = required;
    return schema;
}

}  // namespace tessaline::core
