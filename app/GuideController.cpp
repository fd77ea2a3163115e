/*
 * Writes the root guide, then the capability files, then the space guides, all from rows read from
 * the store. The generator, the signed-in user and the cached capabilities are reached through
 * onMain, while reading and writing stay on the calling thread. Each generation takes its
 * generator and user at the start, so a later useFolder or useSignedInUser affects only the next
 * one.
 */
#include "app/GuideController.h"

#include <tuple>

#include "core/sync/SpaceFolderRecords.h"

namespace tessaline::app {

GuideController::GuideController(std::shared_ptr<AppRuntime> runtime)
    : runtime_(std::move(runtime)) {}

void GuideController::useFolder(const std::filesystem::path& root) {
    auto generator = std::make_shared<core::ConcreteAgentsGenerator>(
        root, runtime_->services().agentsSuppression);
    // Only the pointer is swapped on the main thread. A generation already running holds its own
    // reference, so the old generator lives until it ends.
    runtime_->onMain([&] { generator_ = generator; });
}

void GuideController::useSignedInUser(std::optional<platform::Uuid> userId) {
    runtime_->onMain([&] { signedInUser_ = userId; });
}

void GuideController::generateAgentsMd(const core::Organization& organization, std::stop_token) {
    const auto& log = runtime_->log();
    // All three are taken in one visit to the main thread, so they belong to the same moment.
    auto [store, generator, user] = runtime_->onMain([&] {
        return std::make_tuple(runtime_->services().localStore, generator_, signedInUser_);
    });
    if (!store || !generator) {
        log("generateAgentsMd: skipped (no store or generator)");
        return;
    }
    // A refusal is logged and does not stop the files that follow.
    auto logRefusals = [&](const core::AgentsWriteReport& report) {
        for (const auto& refusal : report.refused)
            log("generateAgentsMd: refused " + refusal.kind + " " + refusal.name + ": " +
                refusal.reason);
    };
    try {
        auto member = store->fetchCurrentMember(organization.id, user);
        if (!member) {
            log("generateAgentsMd: no member found for org " + organization.id.upper());
            return;
        }
        auto spaces = store->fetchSpaces(organization.id);
        // Done before any guide is written, because the same `spaces` list goes to every writer
        // below.
        core::nameSpaceFoldersAsRecorded(*store, organization.id, spaces,
                                         generator->workspaceRoot());
        auto contentTypes = store->fetchContentTypes();
        auto capabilities = store->fetchCapabilities();
        // Stored before the writing starts, so a later failure does not undo it.
        runtime_->onMain([&] { cachedCapabilities_ = capabilities; });
        auto onboarding = store->fetchOnboardingState(member->id);
        std::vector<core::TeamMember> team;
        if (const auto& members = runtime_->services().membersAPI) {
            // The team list is optional: a failure here leaves it empty and the guides are still
            // written.
            try {
                team = members->listMembers(organization.id);
                log("generateAgentsMd: fetched " + std::to_string(team.size()) + " team members");
            } catch (const std::exception& e) {
                log(std::string("generateAgentsMd: failed to fetch team members (non-blocking): ") +
                    e.what());
                team.clear();
            }
        }
        // The lambda returns a copy, so the writer does not read the member outside the main
        // thread.
        auto cached = runtime_->onMain([&] { return cachedCapabilities_; });
        logRefusals(generator->generateRootAgents(organization, *member, spaces, contentTypes,
                                                  cached, onboarding, team));
        log("generateAgentsMd: root AGENTS.md written");
        cached = runtime_->onMain([&] { return cachedCapabilities_; });
        logRefusals(generator->writeCapabilityFiles(cached, spaces));
        log("generateAgentsMd: " + std::to_string(cached.size()) + " capability files written");
        for (const auto& space : spaces)
            logRefusals(generator->generateSpaceAgents(space, contentTypes, {}));
        log("generateAgentsMd: " + std::to_string(spaces.size()) +
            " space AGENTS.md files written");
    } catch (const Stopping&) {
        // Stands before the general handler, so that a stop reaches the caller instead of being
        // logged as an error.
        throw;
    } catch (const std::exception& e) {
        // The caller sees no exception, and files written before the error stay in place.
        log(std::string("generateAgentsMd: ERROR ") + e.what());
    }
}

}  // namespace tessaline::app
