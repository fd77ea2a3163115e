#pragma once

// Writes the AGENTS.md guides of the organisation folder from the store: the
// root guide, the capability files and one guide per space.

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/AppRuntime.h"
#include "core/agents/ConcreteAgentsGenerator.h"
#include "core/model/CapabilityDefinition.h"
#include "core/model/Organization.h"

namespace tessaline::app {

class GuideController {
  public:
    explicit GuideController(std::shared_ptr<AppRuntime> runtime);

    // Main thread: the capabilities read at the latest generation.
    const std::vector<core::CapabilityDefinition>& cachedCapabilities() const {
        return cachedCapabilities_;
    }

    // Worker thread: later guides go to the organisation folder `root`.
    void useFolder(const std::filesystem::path& root);
    // Worker thread: later guides describe the member row of this user, the
    // one signed in; absent when it is not known.
    void useSignedInUser(std::optional<platform::Uuid> userId);
    // Worker thread; skipped before a folder is known.
    void generateAgentsMd(const core::Organization& organization, std::stop_token stop = {});

  private:
    std::shared_ptr<AppRuntime> runtime_;
    std::shared_ptr<core::ConcreteAgentsGenerator> generator_;
    std::optional<platform::Uuid> signedInUser_;
    std::vector<core::CapabilityDefinition> cachedCapabilities_;
};

}  // namespace tessaline::app
