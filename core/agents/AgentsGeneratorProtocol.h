#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model/CapabilityDefinition.h"
#include "core/model/ContentTypeDefinition.h"
#include "core/model/ContentTypePermission.h"
#include "core/model/OnboardingInfo.h"
#include "core/model/OrgMember.h"
#include "core/model/Organization.h"
#include "core/model/Space.h"
#include "core/model/TeamMember.h"

namespace tessaline::core {

// An entry that got no file because a name from the cloud cannot become a
// path below the workspace root, or the way there passes through a link.
struct AgentsRefusal {
    std::string kind;  // "space" or "capability"
    std::string name;  // the space's name, or "<capType>/<slug>"
    std::string reason;

    bool operator==(const AgentsRefusal&) const = default;
};

// What one call did, for the caller to log: the absolute paths it wrote, in
// the order written (unchanged texts are not written and not listed), and the
// entries it refused.
struct AgentsWriteReport {
    std::vector<std::string> written;
    std::vector<AgentsRefusal> refused;
};

// Writes the guidance files that AI agents read in the workspace. Blocking;
// file-system failures are thrown as std::filesystem::filesystem_error.
class AgentsGeneratorProtocol {
  public:
    virtual ~AgentsGeneratorProtocol() = default;

    virtual AgentsWriteReport generateRootAgents(
        const Organization& org, const OrgMember& member, const std::vector<Space>& spaces,
        const std::vector<ContentTypeDefinition>& contentTypes,
        const std::vector<CapabilityDefinition>& capabilities,
        const std::optional<OnboardingInfo>& onboarding,
        const std::vector<TeamMember>& teamMembers) = 0;

    virtual AgentsWriteReport generateSpaceAgents(
        const Space& space, const std::vector<ContentTypeDefinition>& contentTypes,
        const std::vector<ContentTypePermission>& permissions) = 0;
};

}  // namespace tessaline::core
