#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/workspace/MarkdownSerializer.h"
#include "core/workspace/QuarantineManager.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/SafePath.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {
using namespace testsupport;

TEST(WorkspaceFileNaming, SlugTable) {
    struct Case {
        const char* text;
        const char* slug;
    };
    const Case cases[] = {
        {"Platform Team", "platform-team"},
        {"  R&D -- Ops!  ", "r-d-ops"},
        {"Café Zürich 2", "café-zürich-2"},
        {"a_b.c", "a-b-c"},
        {"!!!", ""},
        {"", ""},
        {"Q2 Launch", "q2-launch"},
        {"ΑΘΗΝΑ", "αθηνα"},
        {"日本 チーム", "日本-チーム"},
        {"١٢٣ x", "١٢٣-x"},                            // digits of another script
        {"½ Ⅻ", "½-ⅻ"},                                // fractions and Roman numerals are numbers
        {"e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9"},  // a letter keeps its combining mark
        {"İstanbul", "i\xcc\x87stanbul"},
        {"a\n\tb🎉c", "a-b-c"},
        {"/../..", ""},
        {"\xe2\x92\xb6 Team \xf0\x9f\x85\xb0",
         "\xe2\x93\x90-team-\xf0\x9f\x85\xb0"},  // circled, squared letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(WorkspaceFileNaming::slug(c.text), c.slug);
    }
}

// ASCII text takes a shorter road; it must give what the general rule gives.
// A trailing no-break space (not a letter, and not ASCII) sends a text down
// the general road without changing its slug.
TEST(WorkspaceFileNaming, AsciiSlugsMatchTheGeneralRule) {
    for (int a = 0; a < 128; ++a) {
        for (int b = 0; b < 128; ++b) {
            for (const std::string& text :
                 {std::string{char(a), char(b)}, std::string{'x', char(a), char(b), 'Y'}}) {
                ASSERT_EQ(WorkspaceFileNaming::slug(text),
                          WorkspaceFileNaming::slug(text + "\xc2\xa0"))
                    << a << " " << b;
            }
        }
    }
}

TEST(WorkspaceFileNaming, PathExamples) {
    Space platformTeam = space("unit", "Platform Team");
    ContentItem task = item("task", "T-42", "in-progress", "fix-login");
    EXPECT_EQ(WorkspaceFileNaming::relativePath(task, platformTeam),
              "units/platform-team/content/tasks/in-progress/T-42-fix-login.md");
    EXPECT_EQ(WorkspaceFileNaming::fileURL(task, platformTeam, "/w/org"),
              std::filesystem::path(
                  "/w/org/units/platform-team/content/tasks/in-progress/T-42-fix-login.md"));

    ContentItem meeting = item("meeting", "M-7");
    meeting.createdAt = instant("2025-03-31T23:30:00Z");
    EXPECT_EQ(WorkspaceFileNaming::relativePath(meeting, space("project", "Q2 Launch")),
              "projects/q2-launch/content/meetings/2025-03/M-7.md");

    struct Case {
        ContentItem item;
        Space space;
        const char* path;
    };
    const Case cases[] = {
        {item("task", "T-1", std::nullopt, ""), space("member", "Ann"),
         "members/ann/content/tasks/open/T-1.md"},
        {item("task", "T-1", "review", "Keeps Odd_Chars!"), space("team", "X"),
         "teams/x/content/tasks/review/T-1-Keeps Odd_Chars!.md"},
        {item("wiki", "W-1", "done"), space("unit", "Core"),
         "units/core/content/wikis/general/W-1.md"},
        {item("news", "N-1"), space("unit", "Core"), "units/core/content/newss/general/N-1.md"},
        {item("decision", "D-1"), space("unit", "Core"),
         "units/core/content/decisions/draft/D-1.md"},
        // an empty status is an empty container: the file lies in the type folder
        {item("task", "T-3", "", "x"), space("unit", "Core"), "units/core/content/tasks/T-3-x.md"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WorkspaceFileNaming::relativePath(c.item, c.space), c.path);
    }
    EXPECT_EQ(WorkspaceFileNaming::spaceFolder(platformTeam), "units/platform-team");
    EXPECT_EQ(WorkspaceFileNaming::contentDirectory(platformTeam), "units/platform-team/content");
    EXPECT_EQ(WorkspaceFileNaming::typeDirectory("goal", platformTeam),
              "units/platform-team/content/goals");
    EXPECT_EQ(WorkspaceFileNaming::fileName(task), "T-42-fix-login.md");
}

// Every name that comes from the cloud is refused when it cannot be a single
// path segment, wherever it is used.
TEST(WorkspaceFileNaming, RefusesUnsafeNamesInEverySegment) {
    const std::string bad[] = {"", ".", "..", "../../etc", "a/b", "/abs", std::string("a\0b", 3)};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        Space good = space("unit", "Core");
        ContentItem ok = item("task", "T-1", "open", "s");

        ContentItem withId = ok;
        withId.contentId = name;
        ContentItem withSlug = ok;
        withSlug.slug = name;
        ContentItem withType = ok;
        withType.typeKey = name;
        ContentItem withStatus = ok;
        withStatus.status = name;
        ContentItem withSubtype = item("document", "D-1");
        withSubtype.metadata = Metadata{{"doc_type", AnyCodableValue(name)}};
        Space withSpaceType = space(name, "Core");

        const std::pair<ContentItem, Space> refused[] = {
            {withId, good}, {withType, good}, {ok, withSpaceType}};
        for (const auto& [i, s] : refused) {
            EXPECT_THROW(WorkspaceFileNaming::relativePath(i, s), platform::UnsafePathError);
            EXPECT_THROW(WorkspaceFileNaming::fileURL(i, s, "/w"), platform::UnsafePathError);
        }
        if (!name.empty()) {  // an empty slug, status or subtype just is not used
            for (const ContentItem& i : {withSlug, withStatus, withSubtype}) {
                EXPECT_THROW(WorkspaceFileNaming::relativePath(i, good), platform::UnsafePathError);
                EXPECT_THROW(WorkspaceFileNaming::fileURL(i, good, "/w"),
                             platform::UnsafePathError);
            }
        }
    }
    // a space name is made safe by the slug rule; when nothing of it is left,
    // the space's id names the folder
    EXPECT_EQ(WorkspaceFileNaming::spaceFolder(space("unit", "../../etc")), "units/etc");
    EXPECT_EQ(WorkspaceFileNaming::spaceFolder(space("unit", "!!!")), "units/unit-5e6f7a8b");
}

// Names over 255 bytes fail on Linux file systems; the slug part gives way,
// by whole characters, and what identifies the file stays.
TEST(WorkspaceFileNaming, LongNamesAreShortenedOnCharacterBoundaries) {
    const std::string e = "e\xcc\x81";  // one character, three bytes
    struct Case {
        std::string contentId;
        std::string slug;
        std::string name;
    };
    const std::string id = "T-42";
    const size_t room = WorkspaceFileNaming::kMaxItemFileNameBytes - id.size() - 4;
    const Case cases[] = {
        // fits exactly: unchanged
        {id, std::string(room, 'a'), id + "-" + std::string(room, 'a') + ".md"},
        {id, std::string(room + 1, 'a'), id + "-" + std::string(room, 'a') + ".md"},
        {id, std::string(1000, 'b'), id + "-" + std::string(room, 'b') + ".md"},
        // a character that no longer fits is left out whole, marks included
        {id, std::string(room - 2, 'c') + e + "d", id + "-" + std::string(room - 2, 'c') + ".md"},
        {id, "\xf0\x9f\x8e\x89" + std::string(300, 'x'),
         id + "-\xf0\x9f\x8e\x89" + std::string(room - 4, 'x') + ".md"},
        // no room left for any slug
        {std::string(WorkspaceFileNaming::kMaxItemFileNameBytes - 4, 'i'), "slug",
         std::string(WorkspaceFileNaming::kMaxItemFileNameBytes - 4, 'i') + ".md"},
    };
    for (const Case& c : cases) {
        ContentItem i = item("task", c.contentId, "open", c.slug);
        std::string name = WorkspaceFileNaming::fileName(i);
        EXPECT_EQ(name, c.name);
        EXPECT_LE(name.size(), WorkspaceFileNaming::kMaxItemFileNameBytes);
        // the note a quarantined file gets fits as well
        EXPECT_LE(QuarantineManager::notePath(std::filesystem::path("/q") / name)
                      .filename()
                      .string()
                      .size(),
                  WorkspaceFileNaming::kMaxNameBytes);
        EXPECT_EQ(WorkspaceFileNaming::relativePath(i, space("unit", "Core")),
                  "units/core/content/tasks/open/" + c.name);
    }

    // a space folder: 200 two-byte letters keep 127 of them (254 bytes)
    std::string letters;
    for (int n = 0; n < 200; ++n) {
        letters += "\xc3\xa9";
    }
    EXPECT_EQ(WorkspaceFileNaming::spaceFolder(space("unit", "\xc3\x89" + letters)),
              "units/" + letters.substr(0, 254));
}

Space spaceWithId(std::string type, std::string name, const char* id) {
    Space s = space(std::move(type), std::move(name));
    s.spaceId = uuid(id);
    return s;
}

std::map<platform::Uuid, std::string> foldersOf(std::vector<Space> spaces,
                                                const std::filesystem::path& root) {
    WorkspaceFileNaming::nameSpaceFolders(spaces, root);
    std::map<platform::Uuid, std::string> folders;
    for (const Space& s : spaces)
        folders[s.spaceId] = WorkspaceFileNaming::spaceFolder(s);
    return folders;
}

// A name without a letter or digit still gives a folder, and names that give
// one folder name no longer share it, in whatever order the spaces come.
TEST(SpaceFolderNames, EverySpaceOfAnOrganisationHasAFolderOfItsOwn) {
    testsupport::TempDir root;
    const struct {
        Space space;
        std::string folder;
    } cases[] = {
        {spaceWithId("unit", "Platform Team", "a0a0a0a0-0000-4000-8000-000000000001"),
         "units/platform-team"},
        {spaceWithId("unit", "🚀", "b1c2d3e4-0000-4000-8000-000000000002"), "units/unit-b1c2d3e4"},
        {spaceWithId("unit", "!!!", "c1c2c3c4-0000-4000-8000-000000000003"), "units/unit-c1c2c3c4"},
        // The smallest id keeps the plain name; the others add their id's start.
        {spaceWithId("unit", "Design", "d2d2d2d2-0000-4000-8000-000000000004"),
         "units/design-d2d2d2d2000040008000000000000004"},
        {spaceWithId("unit", "design", "d1d1d1d1-0000-4000-8000-000000000005"), "units/design"},
        {spaceWithId("unit", "DESIGN!", "d3d3d3d3-0000-4000-8000-000000000006"),
         "units/design-d3d3d3d3"},
        // Another kind of space is another folder.
        {spaceWithId("project", "Design", "e1e1e1e1-0000-4000-8000-000000000007"),
         "projects/design"},
        // A space whose own name reads like another's suffixed folder keeps
        // it; the other takes its whole id.
        {spaceWithId("unit", "Design d2d2d2d2", "0f0f0f0f-0000-4000-8000-000000000008"),
         "units/design-d2d2d2d2"},
    };
    std::vector<Space> spaces;
    for (const auto& c : cases)
        spaces.push_back(c.space);
    for (int order = 0; order < 2; ++order) {
        const auto folders = foldersOf(spaces, root.path());
        for (const auto& c : cases)
            EXPECT_EQ(folders.at(c.space.spaceId), c.folder) << c.space.spaceName;
        std::reverse(spaces.begin(), spaces.end());
    }
}

// A space whose folder holds its items keeps it when a space of the same name
// appears with a smaller id; one given a suffix keeps that too, also once the
// other is gone: no folder on disk changes hands.
TEST(SpaceFolderNames, AFolderOnDiskStaysWithItsSpace) {
    testsupport::TempDir root;
    const Space existing = spaceWithId("unit", "Design", "ffffffff-0000-4000-8000-000000000001");
    const Space newcomer = spaceWithId("unit", "design", "11111111-0000-4000-8000-000000000002");
    ASSERT_EQ(foldersOf({existing}, root.path()).at(existing.spaceId), "units/design");
    ContentItem task = item("task", "T-1", "open");
    task.spaceId = existing.spaceId;
    testsupport::writeFile(WorkspaceFileNaming::fileURL(task, existing, root.path()),
                           MarkdownSerializer::serialize(task));

    auto folders = foldersOf({newcomer, existing}, root.path());
    EXPECT_EQ(folders.at(existing.spaceId), "units/design");
    EXPECT_EQ(folders.at(newcomer.spaceId), "units/design-11111111");

    std::filesystem::create_directories(root.path() / "units/design-11111111/content");
    EXPECT_EQ(foldersOf({existing, newcomer}, root.path()), folders);
    EXPECT_EQ(foldersOf({newcomer}, root.path()).at(newcomer.spaceId), "units/design-11111111");
}

TEST(WorkspaceFileNaming, LongAttachmentNamesKeepTheirIdAndExtension) {
    LocalAttachment a{};
    a.id = uuid("0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d");
    const size_t most = WorkspaceFileNaming::kMaxAttachmentNameBytes;
    const std::string tail = "-0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d";
    struct Case {
        std::string filename;
        std::string name;
    };
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {std::string(most - 4, 'r') + ".pdf", std::string(most - 4, 'r') + ".pdf"},
        {std::string(most, 'r') + ".pdf", std::string(most - tail.size() - 4, 'r') + tail + ".pdf"},
        {std::string(most, 'r') + ".tar.gz",
         std::string(most - tail.size() - 3, 'r') + tail + ".gz"},
        // a long last part is no extension
        {"a." + std::string(most, 'x'), "a." + std::string(most - tail.size() - 2, 'x') + tail},
        {std::string(300, 'x'), std::string(most - tail.size(), 'x') + tail},
    };
    for (const Case& c : cases) {
        a.filename = c.filename;
        EXPECT_EQ(WorkspaceFileNaming::attachmentFileName(a), c.name);
    }
    // another attachment with the same long name gets its own file
    a.filename = std::string(400, 'z') + ".png";
    std::string first = WorkspaceFileNaming::attachmentFileName(a);
    a.id = uuid("11111111-2222-4333-8444-555555555555");
    EXPECT_NE(WorkspaceFileNaming::attachmentFileName(a), first);
    EXPECT_EQ(WorkspaceFileNaming::attachmentFileName(a).size(), most);
}

TEST(WorkspaceFileNaming, AttachmentsFoldersAreRecognisedOnlyWhereTheyHangBelowATypeFolder) {
    const std::filesystem::path root = "/w/org";
    const std::string type = "/w/org/units/core/content/tasks/";
    struct Case {
        std::string path;
        bool inAttachments;
    };
    const Case cases[] = {
        {type + "attachments", true},
        {type + "attachments/TSK-1/notes.md", true},
        {type + "attachments/TSK-1/deeper/notes.md", true},
        {type + "attachments/notes.md", true},
        {"/w/org//units/core/content/tasks/./attachments/TSK-1/notes.md", true},
        {type + "open/TSK-1.md", false},
        {type + "open/attachments/notes.md", false},
        {type + "attachmentsx/notes.md", false},
        {"/w/org/units/core/content/attachments/notes.md", false},
        {"/w/org/units/core/attachments/x/notes.md", false},
        {"/w/org/units/core/other/tasks/attachments/notes.md", false},
        {"/w/elsewhere/core/content/tasks/attachments/notes.md", false},
        {"/w/org/units/core/content/tasks/attachments/../open/TSK-1.md", false},
        {"/elsewhere/units/core/content/tasks/attachments/notes.md", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WorkspaceFileNaming::inAttachmentsFolder(root, c.path), c.inAttachments)
            << c.path;
}

}  // namespace
}  // namespace tessaline::core
