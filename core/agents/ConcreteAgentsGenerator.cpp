#include "core/agents/ConcreteAgentsGenerator.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/agents/GuideText.h"
#include "core/workspace/ContainerResolver.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/Files.h"
#include "platform/fs/FolderWalk.h"
#include "platform/fs/SafePath.h"
#include "platform/fs/Sha256.h"
#include "platform/text/TextLine.h"
#include "platform/text/Unicode.h"
#include "platform/uuid/Uuid.h"
#include "platform/yaml/YamlReader.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSyncErrorMarker = "_sync_error:";
constexpr std::string_view kAgentsFileName = "AGENTS.md";

// Why a name from the cloud cannot be one folder or file name: what
// segmentProblem refuses, and names longer than a Linux file name may be.
std::optional<std::string> nameProblem(std::string_view name) {
    if (auto problem = platform::segmentProblem(name)) {
        return problem;
    }
    if (name.size() > WorkspaceFileNaming::kMaxNameBytes) {
        return "name longer than 255 bytes";
    }
    return std::nullopt;
}

// The space's folder segments below the root, or why it has none (a type
// that cannot be a folder name).
struct SpaceFolderSegments {
    std::vector<std::string> segments;
    std::optional<std::string> problem;
};

SpaceFolderSegments spaceFolderSegments(const Space& space) {
    try {
        std::vector<std::string> segments = WorkspaceFileNaming::spaceFolderSegments(space);
        for (const auto& segment : segments) {
            if (auto problem = nameProblem(segment)) {
                return {{}, "space folder \"" + segment + "\": " + *problem};
            }
        }
        return {std::move(segments), std::nullopt};
    } catch (const platform::UnsafePathError& error) {
        return {{}, error.what()};
    }
}

std::string joinSegments(const std::vector<std::string>& segments) {
    std::string text;
    for (const auto& segment : segments) {
        if (!text.empty()) {
            text.push_back('/');
        }
        text += segment;
    }
    return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += parts[i];
    }
    return text;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The text a capability's file holds.
const std::string& capabilityText(const CapabilityDefinition& capability) {
    if (capability.definition) {
        return *capability.definition;
    }
    if (capability.description) {
        return *capability.description;
    }
    return capability.displayName;
}

const std::string& describedAs(const CapabilityDefinition& capability) {
    return capability.description ? *capability.description : capability.displayName;
}

// Active capabilities of one type, by sort order (absent counts as 99),
// equal orders in input order.
std::vector<const CapabilityDefinition*> activeOfType(
    const std::vector<CapabilityDefinition>& capabilities, std::string_view capType) {
    std::vector<const CapabilityDefinition*> chosen;
    for (const auto& capability : capabilities) {
        if (capability.capType == capType && capability.isActive.value_or(true)) {
            chosen.push_back(&capability);
        }
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const auto* a, const auto* b) {
        return a->sortOrder.value_or(99) < b->sortOrder.value_or(99);
    });
    return chosen;
}

// The step after `completed`, also for the largest count the cloud can send.
std::string nextStep(std::int64_t completed) {
    if (completed >= 0) {
        return std::to_string(static_cast<std::uint64_t>(completed) + 1);
    }
    return std::to_string(completed + 1);
}

// A team mate's row is the member's own when both ids are the same UUID,
// whatever letter case the members list writes it in.
bool isSameUser(const std::string& teamMemberUserId, const std::optional<platform::Uuid>& userId) {
    if (!userId) {
        return false;
    }
    std::optional<platform::Uuid> parsed = platform::Uuid::parse(teamMemberUserId);
    return parsed && *parsed == *userId;
}

std::string spacesWith(const TeamMember& teamMember, bool writable) {
    std::vector<std::string> names;
    for (const auto& space : teamMember.spaces) {
        bool canWrite = space.permission == "owner" || space.permission == "write";
        if (writable ? canWrite : space.permission == "read") {
            names.push_back(guideTableCell(space.spaceName) + " (" +
                            guideTableCell(space.spaceType) + ")");
        }
    }
    return names.empty() ? "—" : join(names, ", ");
}

std::string typeKeyList(const std::vector<ContentTypeDefinition>& contentTypes) {
    std::vector<std::string> keys;
    keys.reserve(contentTypes.size());
    for (const auto& type : contentTypes) {
        keys.push_back(guideInline(type.typeKey));
    }
    std::sort(keys.begin(), keys.end());  // byte order is code-point order in UTF-8
    return join(keys, ", ");
}

// Lines joined with a line feed. The texts always end with an empty line,
// which adds nothing after the last line feed.
class Lines {
  public:
    void add(std::string_view line) {
        text_ += line;
        text_ += '\n';
    }
    void blank() { text_ += '\n'; }
    std::string take() {
        text_.pop_back();  // the final empty line's own line end
        return std::move(text_);
    }

  private:
    std::string text_;
};

// The bytes that can be decoded of a file's start: when the read stopped
// inside a character, its first bytes (at most 3) are no error of the file.
std::string_view wholeCharacters(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) {
            continue;  // a continuation byte: its lead comes earlier
        }
        // Bytes that cannot lead a sequence count as 1 and so stay, to be refused.
        std::size_t length = byte >= 0xF5   ? 1
                             : byte >= 0xF0 ? 4
                             : byte >= 0xE0 ? 3
                             : byte >= 0xC2 ? 2
                                            : 1;
        return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
    }
    return bytes;
}

// The value of a "_sync_error:" line. The sync engine writes it as a YAML
// double-quoted scalar, which is decoded so the member reads the error's own
// text; anything else keeps the plain reading: the marker removed, blanks and
// surrounding quotes trimmed.
std::string syncErrorValue(std::string_view line) {
    std::string_view value = trimSpacesAndTabs(line.substr(kSyncErrorMarker.size()));
    if (value.starts_with('"')) {
        try {
            std::optional<platform::YamlValue> scalar = platform::loadYamlDocument(value);
            if (scalar && scalar->isText()) {
                return scalar->asText();
            }
        } catch (const std::exception&) {
            // Not a well-formed quoted scalar: read it plainly below.
        }
    }
    std::string text(line);
    for (std::size_t at = text.find(kSyncErrorMarker); at != std::string::npos;
         at = text.find(kSyncErrorMarker, at)) {
        text.erase(at, kSyncErrorMarker.size());
    }
    std::string_view trimmed = trimSpacesAndTabs(text);
    std::size_t first = trimmed.find_first_not_of('"');
    if (first == std::string_view::npos) {
        return "";
    }
    return std::string(trimmed.substr(first, trimmed.find_last_not_of('"') - first + 1));
}

std::optional<std::string> syncErrorOf(std::string_view text) {
    std::optional<std::string> error;
    platform::forEachLine(text, [&](std::string_view line) {
        std::string_view trimmed = trimSpacesAndTabs(line);
        if (trimmed.starts_with(kSyncErrorMarker)) {
            error = syncErrorValue(trimmed);
            return false;
        }
        return true;
    });
    return error;
}

}  // namespace

ConcreteAgentsGenerator::ConcreteAgentsGenerator(fs::path workspaceRoot,
                                                 std::optional<AgentsPathSuppression> suppression)
    : workspaceRoot_(std::move(workspaceRoot)), suppression_(std::move(suppression)) {
    if (suppression_ && (!suppression_->suppressPath || !suppression_->unsuppressPath ||
                         !suppression_->scheduler)) {
        throw std::invalid_argument(
            "path suppression needs both closures and a scheduler for the release");
    }
}

void ConcreteAgentsGenerator::release(const std::string& path) {
    if (!suppression_) {
        return;
    }
    // Keyed by path: a second write of the same file within the delay moves
    // the release after it instead of ending the suppression early.
    suppression_->scheduler->schedule(
        "agents.release:" + path, suppression_->releaseDelay,
        [unsuppress = suppression_->unsuppressPath, path] { unsuppress(path); });
}

void ConcreteAgentsGenerator::writeIfChanged(const std::string& key, const fs::path& target,
                                             const std::string& text, AgentsWriteReport& report) {
    std::string hash = platform::sha256Hex(text);
    auto cached = contentHashes_.find(key);
    if (cached != contentHashes_.end() && cached->second == hash) {
        return;
    }
    const std::string path = target.string();
    if (suppression_) {
        suppression_->suppressPath(path);
    }
    try {
        platform::writeFileAtomically(target, text);
    } catch (...) {
        release(path);
        throw;
    }
    release(path);
    contentHashes_[key] = std::move(hash);
    report.written.push_back(path);
}

AgentsWriteReport ConcreteAgentsGenerator::generateRootAgents(
    const Organization& org, const OrgMember& member, const std::vector<Space>& spaces,
    const std::vector<ContentTypeDefinition>& contentTypes,
    const std::vector<CapabilityDefinition>& capabilities,
    const std::optional<OnboardingInfo>& onboarding, const std::vector<TeamMember>& teamMembers) {
    std::lock_guard lock(mutex_);
    AgentsWriteReport report;
    std::string text = buildRootAgentsContent(org, member, spaces, contentTypes, capabilities,
                                              onboarding, teamMembers);
    writeIfChanged("root-agents-md", workspaceRoot_ / kAgentsFileName, text, report);
    return report;
}

AgentsWriteReport ConcreteAgentsGenerator::generateSpaceAgents(
    const Space& space, const std::vector<ContentTypeDefinition>& contentTypes,
    const std::vector<ContentTypePermission>& permissions) {
    std::lock_guard lock(mutex_);
    AgentsWriteReport report;
    SpaceFolderSegments folder = spaceFolderSegments(space);
    if (folder.problem) {
        report.refused.push_back({"space", space.spaceName, *folder.problem});
        return report;
    }
    std::string text = buildSpaceAgentsContent(space, contentTypes, permissions);
    std::string key = "space-" + space.spaceId.upper();
    auto cached = contentHashes_.find(key);
    if (cached != contentHashes_.end() && cached->second == platform::sha256Hex(text)) {
        return report;
    }
    fs::path path;
    try {
        path = platform::safeJoinFolder(workspaceRoot_, folder.segments);
    } catch (const platform::UnsafePathError& error) {
        report.refused.push_back({"space", space.spaceName, error.what()});
        return report;
    }
    fs::create_directories(path);
    writeIfChanged(key, path / kAgentsFileName, text, report);
    return report;
}

AgentsWriteReport ConcreteAgentsGenerator::writeCapabilityFiles(
    const std::vector<CapabilityDefinition>& capabilities, const std::vector<Space>& spaces) {
    std::lock_guard lock(mutex_);
    AgentsWriteReport report;
    auto write = [&](const CapabilityDefinition& capability, std::vector<std::string> folder,
                     const std::string& key) {
        std::string name = capability.capType + "/" + capability.slug;
        for (std::string_view given :
             {std::string_view(capability.capType), std::string_view(capability.slug)}) {
            if (auto problem = nameProblem(given)) {
                report.refused.push_back({"capability", name, *problem});
                return;
            }
        }
        std::string fileName = capability.slug + ".md";
        folder.push_back(capability.capType + "s");
        for (std::string_view segment :
             {std::string_view(folder.back()), std::string_view(fileName)}) {
            if (auto problem = nameProblem(segment)) {
                report.refused.push_back({"capability", name, *problem});
                return;
            }
        }
        fs::path path;
        try {
            path = platform::safeJoinFolder(workspaceRoot_, folder);
        } catch (const platform::UnsafePathError& error) {
            report.refused.push_back({"capability", name, error.what()});
            return;
        }
        // Before the comparison: the folder exists even when the file is unchanged.
        fs::create_directories(path);
        writeIfChanged(key, path / fileName, capabilityText(capability), report);
    };

    for (const auto& capability : capabilities) {
        if (!capability.spaceId) {
            write(capability, {"_capabilities"},
                  "cap-" + capability.capType + "-" + capability.slug);
        }
    }
    for (const auto& capability : capabilities) {
        if (!capability.spaceId) {
            continue;
        }
        std::optional<platform::Uuid> spaceId = platform::Uuid::parse(*capability.spaceId);
        auto space = std::find_if(spaces.begin(), spaces.end(), [&](const Space& candidate) {
            return spaceId && candidate.spaceId == *spaceId;
        });
        if (space == spaces.end()) {
            continue;  // its space is not among the member's
        }
        SpaceFolderSegments folder = spaceFolderSegments(*space);
        if (folder.problem) {
            report.refused.push_back(
                {"capability", capability.capType + "/" + capability.slug, *folder.problem});
            continue;
        }
        folder.segments.push_back("capabilities");
        write(capability, std::move(folder.segments),
              "cap-" + capability.capType + "-" + capability.slug + "-" + *capability.spaceId);
    }
    return report;
}

std::string ConcreteAgentsGenerator::buildRootAgentsContent(
    const Organization& org, const OrgMember& member, const std::vector<Space>& spaces,
    const std::vector<ContentTypeDefinition>& contentTypes,
    const std::vector<CapabilityDefinition>& capabilities,
    const std::optional<OnboardingInfo>& onboarding,
    const std::vector<TeamMember>& teamMembers) const {
    const auto workflows = activeOfType(capabilities, "workflow");
    const auto agents = activeOfType(capabilities, "agent");
    const auto tools = activeOfType(capabilities, "tool");
    const std::string typeKeys = typeKeyList(contentTypes);
    const std::string assistantName = org.aiName.value_or("AI Assistant");

    // Spaces without a folder are left out: there is nowhere to send agents.
    std::vector<std::pair<const Space*, std::string>> placedSpaces;
    for (const auto& space : spaces) {
        SpaceFolderSegments folder = spaceFolderSegments(space);
        if (!folder.problem) {
            placedSpaces.emplace_back(&space, joinSegments(folder.segments) + "/");
        }
    }

    Lines out;
    if (onboarding && onboarding->status != "completed" && onboarding->status != "skipped") {
        out.add("> [!CAUTION] Onboarding Required");
        out.add("> This member has not completed onboarding. Run `/start` to begin.");
        out.add("> Current step: " + guideInline(onboarding->currentStep.value_or("unknown")) +
                " (" + std::to_string(onboarding->stepsCompleted) + "/" +
                std::to_string(onboarding->stepsTotal) + " complete)");
        out.add("> To resume: read _system/registry/agents/onboarder.md and continue from step " +
                nextStep(onboarding->stepsCompleted) + ".");
        out.blank();
    } else if (onboarding && onboarding->status == "completed" &&
               onboarding->postOnboardingInteractions < 3) {
        out.add("> [!NOTE] Recently Onboarded");
        out.add(
            "> This member completed onboarding recently. Provide extra context in your "
            "responses.");
        out.add("> Interaction " + std::to_string(onboarding->postOnboardingInteractions) +
                "/3 of training-wheels period.");
        out.blank();
    }

    out.add("# " + guideInline(org.name) + " — Tessaline Workspace");
    out.blank();
    out.add("> This file is auto-generated by Tessaline Client. Do not edit manually.");
    out.add("> Regenerated on every sync cycle.");
    out.blank();

    out.add("## You Are");
    out.blank();
    out.add("- **Name:** " + guideInline(member.username));
    out.add("- **Username:** @" + guideInline(member.username));
    out.add("- **Role:** " + guideInline(member.role));
    out.add("- **Scope Code:** " + guideInline(member.scopeCode));
    if (member.title) {
        out.add("- **Title:** " + guideInline(*member.title));
    }
    out.blank();

    out.add("## Your Spaces");
    out.blank();
    out.add("| Space | Type | Permission | Path |");
    out.add("| ----- | ---- | ---------- | ---- |");
    for (const auto& [space, path] : placedSpaces) {
        out.add("| " + guideTableCell(space->spaceName) + " | " + guideTableCell(space->spaceType) +
                " | " + guideTableCell(space->permission) + " | " + guideTableCell(path) + " |");
    }
    out.blank();

    if (!teamMembers.empty()) {
        out.add("## Team");
        out.blank();
        out.add("| Member | Role | Writable Spaces | Readable Spaces |");
        out.add("| ------ | ---- | --------------- | --------------- |");
        for (const auto& teamMember : teamMembers) {
            std::string name = guideTableCell(teamMember.displayName.value_or(teamMember.username));
            if (isSameUser(teamMember.userId, member.userId)) {
                name += " (you)";
            }
            std::string writable =
                teamMember.role == "admin" ? "all spaces (admin)" : spacesWith(teamMember, true);
            out.add("| " + name + " | " + guideTableCell(teamMember.role) + " | " + writable +
                    " | " + spacesWith(teamMember, false) + " |");
        }
        out.blank();
    }

    out.add("## Content Types");
    out.blank();
    for (const auto& type : contentTypes) {
        out.add("### " + guideInline(type.displayName) + " (" + guideInline(type.typeCode) + ")");
        out.blank();
        out.add("- **Type Key:** " + guideInline(type.typeKey));
        out.add("- **File naming:** `" + guideInline(type.typeCode) +
                "-{SCOPE}-{NNNNNN}-{slug}.md`");
        out.blank();
    }

    out.add("## Workflows");
    out.blank();
    if (workflows.empty()) {
        out.add("No workflows configured.");
    } else {
        out.add("| Command | What It Does |");
        out.add("| ------- | ------------ |");
        for (const auto* workflow : workflows) {
            out.add("| /" + guideTableCell(workflow->slug) + " | " +
                    guideTableCell(describedAs(*workflow)) + " |");
        }
    }
    out.blank();
    out.add("### Space-Specific Capabilities");
    for (const auto& [space, path] : placedSpaces) {
        out.add("- **" + guideInline(space->spaceName) + "**: " + guideInline(path) +
                "capabilities/");
    }
    out.blank();

    out.add("## Agents");
    out.blank();
    if (agents.empty()) {
        out.add("No agents configured.");
    } else {
        out.add("| Agent | Role |");
        out.add("| ----- | ---- |");
        for (const auto* agent : agents) {
            std::string name =
                agent->slug == "core" ? assistantName + " (Core)" : agent->displayName;
            out.add("| " + guideTableCell(name) + " | " + guideTableCell(describedAs(*agent)) +
                    " |");
        }
    }
    out.blank();
    out.add("> [!INFO] Agents are specialists");
    out.add("> Each agent has a defined expertise. Use their triggers to activate them.");
    out.add(
        "> To dispatch work: copy the prompt block from /start Menu and paste into a new chat.");
    out.blank();

    if (!tools.empty()) {
        out.add("## Tools");
        out.blank();
        out.add("| Tool | Description |");
        out.add("| ---- | ----------- |");
        for (const auto* tool : tools) {
            out.add("| " + guideTableCell(tool->displayName) + " | " +
                    guideTableCell(describedAs(*tool)) + " |");
        }
        out.blank();
    }

    out.add("## Your Learnings");
    out.blank();
    out.add("Personal learning data stored at: members/" + guideInline(member.username) +
            "/_learnings/");
    out.add("The /start command reads these to personalize your daily briefing.");
    out.blank();

    out.add("## Workspace Rules");
    out.blank();
    out.add(
        "1. All content files must have YAML frontmatter with required fields (id, type, "
        "created_by, created_date, updated_date)");
    out.add("2. Files follow naming convention: `{TYPE}-{SCOPE}-{NNNNNN}-{slug}.md`");
    out.add("3. Content types are limited to: " + typeKeys);
    out.add("4. Write permissions are per-space and per-content-type");
    out.add(
        "5. Cloud is the source of truth — local changes sync up, conflicts resolved "
        "server-side");
    out.blank();

    out.add("## Sync Rules");
    out.blank();
    out.add("Valid content types: " + typeKeys);
    out.blank();
    out.add("Files with `_sync_error` in frontmatter failed to sync. To fix:");
    out.add("1. Read the `_sync_error` field to understand the problem");
    out.add("2. Fix the issue (e.g., change `type: banana` to a valid type)");
    out.add("3. Remove the `_sync_error` and `_rejected_at` fields");
    out.add("4. Save — the file will be retried on the next sync cycle");
    out.blank();
    std::vector<SyncErrorFile> errors = scanSyncErrors();
    if (errors.empty()) {
        out.add("**Current sync errors:** None ✅");
    } else {
        out.add("**Current sync errors:**");
        for (const auto& error : errors) {
            out.add("- `" + guideInline(error.path) + "`: " + guideInline(error.error));
        }
    }
    out.blank();

    out.add("## MCP Server");
    out.blank();
    out.add("Connect via: `tessaline --mcp` (stdio JSON-RPC)");
    out.blank();
    out.add("Available tools:");
    out.add("- `create_content` — Create a new content item");
    out.add("- `update_content` — Update an existing content item");
    out.add("- `search` — Search content items");
    out.add("- `list_spaces` — List accessible spaces");
    out.add("- `list_content` — List content items with filters");
    out.add("- `get_content` — Get full content details");
    out.add("- `archive_content` — Archive a content item");
    out.add("- `sync` — Trigger a sync cycle");
    out.blank();

    if (org.aiName) {
        out.add("## AI Assistant");
        out.blank();
        out.add("Organization AI: **" + guideInline(*org.aiName) + "**");
        out.blank();
    }
    return out.take();
}

std::string ConcreteAgentsGenerator::buildSpaceAgentsContent(
    const Space& space, const std::vector<ContentTypeDefinition>& contentTypes,
    const std::vector<ContentTypePermission>& permissions) {
    Lines out;
    out.add("# " + guideInline(space.spaceName) + " — " + guideInline(space.spaceType));
    out.blank();
    out.add("> Auto-generated by Tessaline Client.");
    out.blank();
    out.add("## Your Permission: " + guideInline(space.permission));
    out.blank();
    if (space.permission == "owner") {
        out.add("You can create, edit, archive, and manage members.");
    } else if (space.permission == "write") {
        out.add("You can create and edit content.");
    } else if (space.permission == "read") {
        out.add("You can view content but cannot create or edit.");
    } else {
        out.add("Permission: " + guideInline(space.permission));
    }
    out.blank();

    out.add("## Content Types Available");
    out.blank();
    for (const auto& type : contentTypes) {
        auto rule = std::find_if(permissions.begin(), permissions.end(), [&](const auto& entry) {
            return entry.typeKey == type.typeKey && entry.spaceId == space.spaceId;
        });
        out.add("- **" + guideInline(type.displayName) + "** (" + guideInline(type.typeKey) +
                "): min write permission = " +
                guideInline(rule != permissions.end() ? rule->minWrite : "write"));
    }
    out.blank();

    out.add("## Directory Structure");
    out.blank();
    out.add("```");
    out.add("├── content/");
    std::vector<const ContentTypeDefinition*> sorted;
    for (const auto& type : contentTypes) {
        sorted.push_back(&type);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->typeKey < b->typeKey; });
    const auto& configs = ContainerResolver::containerConfigs();
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const ContentTypeDefinition& type = *sorted[i];
        bool lastType = i + 1 == sorted.size();
        std::string branch = lastType ? "│   └── " : "│   ├── ";
        std::string continuation = lastType ? "│       " : "│   │   ";
        auto config = configs.find(type.typeKey);
        if (config == configs.end()) {
            out.add(branch + guideInline(type.typeKey) + "s/");
            out.add(continuation + "└── " + guideInline(type.typeCode) +
                    "-{SCOPE}-{NNNNNN}-{slug}.md");
            continue;
        }
        std::vector<std::string> children;
        std::string annotation;
        switch (config->second.pattern) {
            case ContainerPattern::status:
                annotation = "(by status: " + join(config->second.defaults, " → ") + ")";
                children = config->second.defaults;
                break;
            case ContainerPattern::subtype:
                annotation = "(by subtype: " + join(config->second.defaults, ", ") + ")";
                children = config->second.defaults;
                break;
            case ContainerPattern::monthly:
                annotation = "(by month: YYYY-MM)";
                children = {"YYYY-MM"};
                break;
        }
        out.add(branch + type.typeKey + "s/" + std::string(10, ' ') + annotation);
        for (std::size_t c = 0; c < children.size(); ++c) {
            out.add(continuation + (c + 1 == children.size() ? "└── " : "├── ") + children[c] +
                    "/");
        }
    }
    out.add("└── files/              (freeform storage — any file, any structure)");
    out.add("```");
    out.blank();
    return out.take();
}

std::vector<ConcreteAgentsGenerator::SyncErrorFile> ConcreteAgentsGenerator::scanSyncErrors()
    const {
    std::vector<SyncErrorFile> found;
    auto visit = [&](const platform::WalkEntry& entry) {
        if (entry.type != fs::file_type::regular || !entry.name.ends_with(".md") ||
            entry.name == kAgentsFileName) {
            return platform::WalkStep::next;
        }
        std::optional<std::string> bytes;
        try {
            // One byte more than is looked at tells whether the read cut the file.
            bytes = platform::readRegularFileStartAt(entry.folder, entry.name.data(),
                                                     kSyncErrorScanBytes + 1);
        } catch (const fs::filesystem_error&) {
            return platform::WalkStep::next;  // unreadable: no entry
        }
        if (!bytes) {
            return platform::WalkStep::next;
        }
        std::string_view start = *bytes;
        if (start.size() > kSyncErrorScanBytes) {
            start = wholeCharacters(start.substr(0, kSyncErrorScanBytes));
        }
        if (start.find(kSyncErrorMarker) == std::string_view::npos ||
            !platform::isValidUtf8(start)) {
            return platform::WalkStep::next;
        }
        if (std::optional<std::string> error = syncErrorOf(start)) {
            found.push_back({std::string(entry.relativePath), std::move(*error)});
        }
        return platform::WalkStep::next;
    };
    try {
        platform::walkFolder(workspaceRoot_, visit);
    } catch (const fs::filesystem_error&) {
        return {};  // no workspace folder yet
    }
    // Sorted, so the root text (and its hash) does not follow directory order.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return found;
}

}  // namespace tessaline::core
