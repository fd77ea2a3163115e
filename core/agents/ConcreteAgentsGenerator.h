#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/AgentsGeneratorProtocol.h"
#include "platform/time/Scheduler.h"

namespace tessaline::core {

// The generator's own writes must not come back as the member's edits: the
// capability files are ordinary Markdown files under the watched folder. Each
// path is suppressed before its write and released `releaseDelay` after it
// (succeeded or not), since the watcher reports an event up to its latency
// later. The closures take absolute path texts and may be called from any
// thread: the release runs on the scheduler's.
struct AgentsPathSuppression {
    std::function<void(const std::string&)> suppressPath;
    std::function<void(const std::string&)> unsuppressPath;
    std::shared_ptr<platform::Scheduler> scheduler;  // runs the delayed release; required
    platform::Duration releaseDelay = std::chrono::seconds(2);
};

// Writes the root AGENTS.md, one AGENTS.md per space folder and one file per
// capability. A text is written only when it differs from what this generator
// last wrote under the same key (cached in memory only), so a new generator
// writes every file once. One operation runs at a time.
class ConcreteAgentsGenerator final : public AgentsGeneratorProtocol {
  public:
    // A file the sync engine marked as refused by the service.
    struct SyncErrorFile {
        std::string path;  // relative to the workspace root
        std::string error;

        bool operator==(const SyncErrorFile&) const = default;
    };

    // The bytes of each Markdown file that scanSyncErrors looks at.
    static constexpr std::size_t kSyncErrorScanBytes = 2048;

    explicit ConcreteAgentsGenerator(
        std::filesystem::path workspaceRoot,
        std::optional<AgentsPathSuppression> suppression = std::nullopt);

    const std::filesystem::path& workspaceRoot() const { return workspaceRoot_; }

    // <root>/AGENTS.md; the root folder must exist.
    AgentsWriteReport generateRootAgents(const Organization& org, const OrgMember& member,
                                         const std::vector<Space>& spaces,
                                         const std::vector<ContentTypeDefinition>& contentTypes,
                                         const std::vector<CapabilityDefinition>& capabilities,
                                         const std::optional<OnboardingInfo>& onboarding,
                                         const std::vector<TeamMember>& teamMembers) override;

    // <root>/<space folder>/AGENTS.md. A space whose folder cannot be formed
    // is refused in the report; nothing is thrown for it.
    AgentsWriteReport generateSpaceAgents(
        const Space& space, const std::vector<ContentTypeDefinition>& contentTypes,
        const std::vector<ContentTypePermission>& permissions) override;

    // Organisation-wide capabilities (no space id) first, then those of a
    // space, each in input order: <root>/_capabilities/<capType>s/<slug>.md or
    // <root>/<space folder>/capabilities/<capType>s/<slug>.md. The folders are
    // created even when no file changed. A capability naming no space of the
    // list is passed over; one with an unusable name is refused.
    AgentsWriteReport writeCapabilityFiles(const std::vector<CapabilityDefinition>& capabilities,
                                           const std::vector<Space>& spaces);

    std::string buildRootAgentsContent(const Organization& org, const OrgMember& member,
                                       const std::vector<Space>& spaces,
                                       const std::vector<ContentTypeDefinition>& contentTypes,
                                       const std::vector<CapabilityDefinition>& capabilities,
                                       const std::optional<OnboardingInfo>& onboarding,
                                       const std::vector<TeamMember>& teamMembers) const;

    static std::string buildSpaceAgentsContent(
        const Space& space, const std::vector<ContentTypeDefinition>& contentTypes,
        const std::vector<ContentTypePermission>& permissions);

    // The Markdown files below the root whose front matter holds
    // "_sync_error:" within their first kSyncErrorScanBytes bytes, sorted by
    // path. Hidden entries and AGENTS.md files are left out, links are not
    // followed, only regular files are read. Never fails.
    std::vector<SyncErrorFile> scanSyncErrors() const;

  private:
    void writeIfChanged(const std::string& key, const std::filesystem::path& target,
                        const std::string& text, AgentsWriteReport& report);
    void release(const std::string& path);

    const std::filesystem::path workspaceRoot_;
    const std::optional<AgentsPathSuppression> suppression_;
    std::mutex mutex_;  // held for a whole operation, file work included
    std::map<std::string, std::string, std::less<>> contentHashes_;
};

}  // namespace tessaline::core
