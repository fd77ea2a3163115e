/*
 * Fills a fake cloud with a fixed sample organisation, then makes small edits to it as the demo
 * runs. Seeding works in dependency order: the organisation and member first, then the spaces,
 * whose order gives the table's space indexes their meaning, then the items, and an attachment
 * once its item has an id. Later edits hold no state of their own: each call reads the tasks back
 * from the cloud and picks one by the caller's round number, so it builds on what earlier rounds
 * stored.
 */
#include "testing/demo/DemoOrganization.h"

#include <vector>

namespace tessaline::testsupport {

namespace {

struct SeedItem {
    // Indexes the vector of spaces built while seeding: 0 is Product, 1 is Operations.
    int space;  // 0 or 1
    const char* type;
    const char* title;
    // Null for items that carry no status, such as documents and meetings; seeding turns it into
    // an empty optional.
    const char* status;
    const char* body;
};

// What a small product team keeps: tasks in every state, a goal, documents,
// decisions, an incident and meeting notes, over a product and an operations
// space; statuses are ones the workspace files by.
constexpr SeedItem kItems[] = {
    {0, "task", "Draft the onboarding checklist", "done",
     "The checklist new members get on their first day.\n\n- [x] Accounts\n- [x] Laptop\n"},
    {0, "task", "Review the pricing page copy", "in-progress",
     "Shorten the intro and move the comparison table up.\n"},
    {0, "task", "Fix the export of archived items", "open",
     "Archived items are missing from the CSV export.\n"},
    {0, "task", "Plan the spring release", "open", "Scope, dates and owners.\n"},
    {0, "task", "Update the API examples", "blocked", "Waiting on the new token format.\n"},
    {0, "task", "Write release notes for 2.4", "in-progress", "Highlights first, fixes after.\n"},
    {0, "goal", "Halve search latency", "in-progress", "p95 is 180 ms on the large workspace.\n"},
    {0, "document", "Product principles", nullptr,
     "# Product principles\n\n1. Never lose an edit.\n2. Fast on large workspaces.\n"},
    {0, "document", "Spring release brief", nullptr, "Goals, non-goals and the launch plan.\n"},
    {0, "decision", "Use Markdown for every item", "approved",
     "Plain text files keep working with every editor and agent.\n"},
    {0, "decision", "Drop the legacy sync protocol", "proposed",
     "Old clients are below 2% of traffic.\n"},
    {0, "meeting", "Weekly product sync 12 May", nullptr,
     "Attendees: Ada, Grace, Linus.\n\n- Pricing copy ready Friday\n"},
    {1, "task", "Renew the TLS certificates", "open", "They expire at the end of the month.\n"},
    {1, "task", "Rotate the backup keys", "done", "Rotated and tested a restore.\n"},
    {1, "task", "Set up the status page", "in-progress", "Components: API, web, sync.\n"},
    {1, "task", "Order laptops for new hires", "cancelled", "Three machines for June.\n"},
    {1, "document", "On-call handbook", nullptr,
     "# On-call\n\nPage the secondary after 15 minutes without an answer.\n"},
    {1, "incident", "Sync delays for EU customers", "resolved",
     "A stuck queue delayed sync for 40 minutes; drained and alerting added.\n"},
    {1, "decision", "Keep backups for 35 days", "approved", "Covers a full monthly cycle.\n"},
    {1, "meeting", "Ops retro April", nullptr, "What went well, what did not.\n"},
};

// Builds an active roster entry with a fresh id and write permission on both spaces. The spaces
// are given by type and name, so these must stay in step with the ones the seeding adds.
core::TeamMember teamMember(std::string userId, std::string username, std::string displayName,
                            std::string title, std::string role) {
    return core::TeamMember{
        .id = platform::Uuid::random(),
        .userId = std::move(userId),
        .username = std::move(username),
        .displayName = std::move(displayName),
        .title = std::move(title),
        .role = std::move(role),
        .avatarUrl = std::nullopt,
        .joinedAt = "2026-01-05T09:00:00Z",
        .isActive = true,
        .spaces = {{.spaceType = "unit", .spaceName = "Product", .permission = "write"},
                   {.spaceType = "unit", .spaceName = "Operations", .permission = "write"}},
    };
}

}  // namespace

DemoOrganization seedDemoOrganization(FakeCloud& cloud) {
    // Changes a copy and sets it back, so the fields not assigned here keep the cloud's values.
    core::Organization organization = cloud.organization();
    organization.name = "Northwind Studio";
    organization.slug = "northwind";
    cloud.setOrganization(organization);

    core::OrgMember member = cloud.member();
    member.username = "ada";
    member.displayName = "Ada Lovelace";
    member.title = "Product lead";
    cloud.setMember(member);

    // The order matters: the table's indexes refer to it, and an index outside it makes at()
    // throw.
    const std::vector<core::Space> spaces = {cloud.addSpace("unit", "Product"),
                                             cloud.addSpace("unit", "Operations")};
    std::optional<core::ContentItem> brief;
    for (const SeedItem& seed : kItems) {
        // A null pointer must not reach std::string, so it becomes an empty optional instead.
        auto optional = [](const char* text) {
            return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
        };
        core::ContentItem item = cloud.createItem(spaces.at(seed.space), seed.type, seed.title,
                                                  optional(seed.status), optional(seed.body));
        // Keeps the created item because the attachment needs its id. The match is on the exact
        // title, so renaming that table row would leave the demo without an attachment.
        if (item.title == "Spring release brief")
            brief = item;
    }
    if (brief) {
        cloud.addAttachment(brief->id, "launch-timeline.txt",
                            "Week 1: freeze\nWeek 2: beta\nWeek 3: launch\n", "text/plain");
    }

    // Ada's roster entry reuses the member's own user id, in lower case, so that both describe one
    // person; a random id serves only when the member has none.
    const std::string self =
        member.userId ? member.userId->lower() : platform::Uuid::random().lower();
    cloud.setTeamMembers({teamMember(self, "ada", "Ada Lovelace", "Product lead", "admin"),
                          teamMember(platform::Uuid::random().lower(), "grace", "Grace Hopper",
                                     "Engineer", "member"),
                          teamMember(platform::Uuid::random().lower(), "linus", "Linus Ek",
                                     "Operations", "member")});
    return DemoOrganization{.name = organization.name,
                            .spaces = static_cast<int>(spaces.size()),
                            .items = static_cast<int>(std::size(kItems)),
                            .members = 3};
}

// Rebuilds the list of unfinished tasks on each call and takes the one at round modulo its size.
// The seeded table gives 7 such tasks, blocked included, so round 9 picks index 2.
std::string editDemoItem(FakeCloud& cloud, std::uint64_t round) {
    std::vector<core::ContentItem> open;
    for (const core::ContentItem& item : cloud.items()) {
        if (item.typeKey == "task" && !item.archivedAt && item.status != "done" &&
            item.status != "cancelled")
            open.push_back(item);
    }
    // With nothing to edit the result is empty, which the caller can test for; it also keeps the
    // modulo below from dividing by zero.
    if (open.empty())
        return {};
    core::ContentItem item = open[round % open.size()];
    // Rounds count from 0 but the text from 1: round 0 appends "Update 1".
    item.body = item.body.value_or("") + "\nUpdate " + std::to_string(round + 1) +
                " from Grace on the cloud.\n";
    // Odd rounds swap in-progress and open; a blocked task also becomes in-progress. Neither
    // result is done or cancelled, so these edits never shrink the list.
    if (round % 2 == 1)
        item.status = item.status == "in-progress" ? "open" : "in-progress";
    return cloud.putItem(std::move(item)).contentId;
}

}  // namespace tessaline::testsupport
