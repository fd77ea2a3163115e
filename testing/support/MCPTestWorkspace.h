/*
 * Builds a small workspace as item files plus a SQLite store before each test body runs, then lets
 * the test launch the program on it. The constants and the item builders describe the login and
 * meeting items twice, as file text and as objects, and the fixture compares the two while it
 * writes the files. The ship item exists only as a file, with no row put in the store. The path
 * helpers all go back to home_, which start() also hands to the child process, so test and program
 * look at the same tree.
 */
#pragma once

// Test support: a small workspace as the tray application lays it out, in a
// temporary HOME, and the program started on it in MCP mode.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/LocalAttachment.h"
#include "core/model/Space.h"
#include "core/store/SQLiteLocalStore.h"
#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/json/Json.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"
#include "testing/support/MCPChildProcess.h"

namespace tessaline::testsupport {

using platform::Json;
namespace fs = std::filesystem;

constexpr const char* kLoginId = "0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d";
constexpr const char* kShipId = "1a2b3c4d-0000-4000-8000-000000000002";
constexpr const char* kMeetingId = "2b3c4d5e-0000-4000-8000-000000000003";
constexpr const char* kUnitSpaceId = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr const char* kProjectSpaceId = "6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c";

// The exact text the serializer must give for loginItem(). The ids repeat kLoginId and
// kUnitSpaceId as literals, so they have to change together. The title is quoted because it
// contains a colon and a space, which a plain YAML value cannot hold.
const std::string kLoginText =
    "---\n"
    "id: 0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d\n"
    "content_id: TSK-PLT-000001\n"
    "type: task\n"
    "title: 'Fix login: token timeout'\n"
    "slug: fix-login\n"
    "status: open\n"
    "priority: high\n"
    "created_date: '2025-03-01T10:20:30.123Z'\n"
    "version: 3\n"
    "space_type: unit\n"
    "space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\n"
    "---\n"
    "\n"
    "The token expires after five minutes.\n";

// Goes to disk without passing through the serializer. Its id, type and title are in double quotes
// where kLoginText has them bare or in single quotes, so the workspace holds both styles.
const std::string kShipText =
    "---\n"
    "id: \"1a2b3c4d-0000-4000-8000-000000000002\"\n"
    "content_id: \"TSK-PLT-000002\"\n"
    "type: \"task\"\n"
    "title: \"Ship the release\"\n"
    "status: \"done\"\n"
    "version: 1\n"
    "space_type: unit\n"
    "space_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\n"
    "---\n"
    "\n"
    "Release notes are ready.\n";

// Covers an item with fields left unset: meetingItem() gives no slug, status or priority, and no
// such lines appear here. Its time of 09:00:00Z is written with milliseconds, as 09:00:00.000Z.
const std::string kMeetingText =
    "---\n"
    "id: 2b3c4d5e-0000-4000-8000-000000000003\n"
    "content_id: MTG-Q2L-000001\n"
    "type: meeting\n"
    "title: Launch kickoff\n"
    "created_date: '2025-03-10T09:00:00.000Z'\n"
    "version: 1\n"
    "space_type: project\n"
    "space_id: 6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c\n"
    "---\n"
    "\n"
    "Agenda: the login fix and the release.\n";

constexpr const char* kOrgId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kPlanAttachmentId = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kNotesAttachmentId = "bbbbbbbb-1111-4222-8333-444444444444";

inline core::Space unitSpace() {
    return {"unit", uuid(kUnitSpaceId), "Platform Team", "write"};
}
inline core::Space projectSpace() {
    return {"project", uuid(kProjectSpaceId), "Q2 Launch", "read"};
}
inline core::Space memberSpace() {
    return {"member", uuid("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"), "Alice", "owner"};
}

inline core::ContentItem loginItem() {
    core::ContentItem item;
    item.id = uuid(kLoginId);
    item.contentId = "TSK-PLT-000001";
    item.slug = "fix-login";
    item.typeKey = "task";
    item.title = "Fix login: token timeout";
    item.status = "open";
    item.priority = "high";
    // No newline at the end here, although the file text ends with one.
    item.body = "The token expires after five minutes.";
    item.spaceType = "unit";
    item.spaceId = uuid(kUnitSpaceId);
    item.version = 3;
    item.createdAt = *platform::parseISO8601("2025-03-01T10:20:30.123Z");
    return item;
}

inline core::ContentItem meetingItem() {
    core::ContentItem item;
    item.id = uuid(kMeetingId);
    item.contentId = "MTG-Q2L-000001";
    item.typeKey = "meeting";
    item.title = "Launch kickoff";
    item.body = "Agenda: the login fix and the release.";
    item.spaceType = "project";
    item.spaceId = uuid(kProjectSpaceId);
    item.version = 1;
    item.createdAt = *platform::parseISO8601("2025-03-10T09:00:00Z");
    return item;
}

// ~/Tessaline/acme is the organisation folder, written by the workspace's own
// naming and serializer; ~/Tessaline/.state.db holds the organisation's
// spaces and the login item's attachments.
class MCPTestWorkspace : public ::testing::Test {
  protected:
    MCPTestWorkspace() {
        // Nothing below writes a file into these two folders, so they have to be made explicitly.
        fs::create_directories(unit() / "files");
        fs::create_directories(org() / "members/alice/content");
        writeFile(org() / "AGENTS.md", "# Acme\n\nRoot guidance.\n");
        writeFile(unit() / "AGENTS.md", "# Platform Team — unit\n");
        writeItem(loginItem(), unitSpace(), kLoginText);
        writeItem(meetingItem(), projectSpace(), kMeetingText);
        // An item as this server's own tools write it: every value quoted.
        writeFile(shipPath(), kShipText);
        // The body reuses words from the other items, so a search that wrongly reads this folder
        // gives itself away with an extra hit.
        writeFile(org() / ".quarantine/TSK-PLT-000009-bad.md",
                  "---\nid: quarantined\ntype: task\n---\nrelease token login\n");

        // The store is local to the constructor and is destroyed before a test can call start().
        core::SQLiteLocalStore store(storePath().string());
        store.replaceSpaces({unitSpace(), projectSpace(), memberSpace()}, uuid(kOrgId));
        store.upsertContentItems({loginItem(), meetingItem()});
        // Both attachments belong to the login item and cover two states: plan.pdf is downloaded
        // with an access time, notes.txt is pending without one. These are store records only; the
        // constructor puts no plan.pdf on disk.
        core::LocalAttachment plan{uuid(kPlanAttachmentId), uuid(kLoginId),    "plan.pdf",
                                   "org/plan.pdf",          "application/pdf", 2048};
        plan.downloadStatus = core::AttachmentDownloadStatus::downloaded;
        plan.lastAccessedAt = *platform::parseISO8601("2025-04-02T08:15:30.250Z");
        core::LocalAttachment notes{uuid(kNotesAttachmentId), uuid(kLoginId), "notes.txt",
                                    "org/notes.txt"};
        notes.downloadStatus = core::AttachmentDownloadStatus::pending;
        store.saveAttachments({plan, notes});
    }

    void writeItem(const core::ContentItem& item, const core::Space& space,
                   const std::string& expectedText) {
        std::string text = core::MarkdownSerializer::serialize(item);
        // A mismatch fails the test but does not stop it, and the serializer's text is what gets
        // written, not the expected one.
        EXPECT_EQ(text, expectedText) << "the fixture no longer matches the item file format";
        writeFile(core::WorkspaceFileNaming::fileURL(item, space, org()), text);
    }

    fs::path tessaline() const { return home_.path() / "Tessaline"; }
    fs::path storePath() const { return tessaline() / ".state.db"; }
    fs::path org() const { return tessaline() / "acme"; }
    // Spelled by hand, while loginPath() gets its folder from WorkspaceFileNaming. The two must
    // agree for the ship and login items to sit in the same unit.
    fs::path unit() const { return org() / "units/platform-team"; }
    fs::path loginPath() const {
        return core::WorkspaceFileNaming::fileURL(loginItem(), unitSpace(), org());
    }
    // The done folder matches the status in kShipText; change both together.
    fs::path shipPath() const { return unit() / "content/tasks/done/TSK-PLT-000002.md"; }
    fs::path meetingPath() const {
        return core::WorkspaceFileNaming::fileURL(meetingItem(), projectSpace(), org());
    }

    // A list passed here replaces the default, so it must name --mcp itself if that mode is
    // wanted.
    MCPChildProcess start(std::vector<std::string> arguments = {"--mcp"}) {
        return MCPChildProcess(home_.path(), std::move(arguments));
    }

    TempDir home_{"tessaline-mcp-home"};
};

}  // namespace tessaline::testsupport
