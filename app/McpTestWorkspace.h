/*
 * Lays out one organisation with a unit, a project and a member in a fresh home folder, then
 * starts the MCP program on it when a test asks. The constructor writes the guidance files and
 * documents, the path methods all derive from home_, and the text constants hold exactly what was
 * written, so a test can compare results with them.
 */
#pragma once

// Test support: a small workspace as the tray application lays it out, in a
// temporary HOME, and the program started on it in MCP mode.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/McpChildProcess.h"
#include "platform/json/Json.h"
#include "testing/main/TempDir.h"

namespace tessaline::app::testing {

using platform::Json;
using tessaline::testing::readFile;
using tessaline::testing::TempDir;
using tessaline::testing::writeFile;
namespace fs = std::filesystem;

// These ids are repeated as literals inside the texts below, so an id has to be changed in both
// places.
constexpr const char* kLoginId = "0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d";
constexpr const char* kShipId = "1a2b3c4d-0000-4000-8000-000000000002";
constexpr const char* kMeetingId = "2b3c4d5e-0000-4000-8000-000000000003";
constexpr const char* kUnitSpaceId = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
constexpr const char* kProjectSpaceId = "6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c";

// The title contains a colon followed by a space, which plain YAML would read as a nested mapping;
// the single quotes keep it one string.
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

// Differs from the login task in form: values in double quotes, and no slug, priority or
// created_date. Its file name accordingly ends after the content id.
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

// Lies in the project space, unlike the two tasks, and its body mentions both "login" and
// "release", so a search for either word can match across spaces.
const std::string kMeetingText =
    "---\n"
    "id: 2b3c4d5e-0000-4000-8000-000000000003\n"
    "content_id: MTG-Q2L-000001\n"
    "type: meeting\n"
    "title: Launch kickoff\n"
    "version: 1\n"
    "space_type: project\n"
    "space_id: 6f7a8b9c-0d1e-4f2a-8b3c-4d5e6f7a8b9c\n"
    "---\n"
    "\n"
    "Agenda: the login fix and the release.\n";

// ~/Tessaline/acme is the organisation folder; the store file is next to it.
class McpTestWorkspace : public ::testing::Test {
  protected:
    McpTestWorkspace() {
        // These two folders are created explicitly because no document is written into them.
        fs::create_directories(org() / "units/platform-team/files");
        fs::create_directories(org() / "members/alice/content");
        writeFile(org() / "AGENTS.md", "# Acme\n\nRoot guidance.\n");
        writeFile(org() / "units/platform-team/AGENTS.md", "# Platform Team — unit\n");
        writeFile(loginPath(), kLoginText);
        writeFile(shipPath(), kShipText);
        writeFile(meetingPath(), kMeetingText);
        // Holds words that the regular documents contain too, so a search that reads the
        // quarantine folder gives itself away by an extra result.
        writeFile(org() / ".quarantine/TSK-PLT-000009-bad.md",
                  "---\nid: quarantined\ntype: task\n---\nrelease token login\n");
    }

    fs::path tessaline() const { return home_.path() / "Tessaline"; }
    fs::path org() const { return tessaline() / "acme"; }
    fs::path unit() const { return org() / "units/platform-team"; }
    fs::path loginPath() const { return unit() / "content/tasks/open/TSK-PLT-000001-fix-login.md"; }
    fs::path shipPath() const { return unit() / "content/tasks/done/TSK-PLT-000002.md"; }
    fs::path meetingPath() const {
        return org() / "projects/q2-launch/content/meetings/2025-03/MTG-Q2L-000001.md";
    }

    // Called by the test and not by the constructor, so a test can alter the files before the
    // program sees them. A given argument list replaces the default whole.
    McpChildProcess start(std::vector<std::string> arguments = {"--mcp"}) {
        return McpChildProcess(home_.path(), std::move(arguments));
    }

    // googletest constructs a new fixture object for each test, so each one gets its own folder.
    TempDir home_{"tessaline-mcp-home"};
};

}  // namespace tessaline::app::testing
