#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ContentItem.h"
#include "platform/time/Instant.h"

namespace tessaline::core {

enum class ContainerPattern { status, subtype, monthly };

struct ContainerConfig {
    ContainerPattern pattern;
    std::vector<std::string> defaults;  // the fixed container folders, in order
    std::string fallback;               // used when the item names no container

    bool operator==(const ContainerConfig&) const = default;
};

// Which sub-folder of its type folder an item file lies in: the status for
// workflow types, a metadata subtype for catalogue types, the UTC month of
// creation for journal types, "general" for every other type. The table is
// the workspace's own folder vocabulary, apart from the validator's statuses.
struct ContainerResolver {
    // Built once on first use (thread-safe) and never changed.
    static const std::map<std::string, ContainerConfig, std::less<>>& containerConfigs();

    static std::optional<ContainerPattern> containerPattern(std::string_view typeKey);
    static bool isStatusBased(std::string_view typeKey);
    // The metadata key holding a type's subtype: "profile_type", "record_type",
    // "doc_type" for the catalogue types, otherwise the key + "_type".
    static std::string subtypeField(std::string_view typeKey);
    // "yyyy-MM" of the instant (or of now) in UTC.
    static std::string monthContainer(std::optional<platform::Instant> instant);
    // The container name exactly as derived; it is not checked for being a
    // safe folder name here (WorkspaceFileNaming does that).
    static std::string containerFor(const ContentItem& item);
};

}  // namespace tessaline::core
