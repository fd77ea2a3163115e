/*
 * Feeds pairs of paths to the move detector and compares the whole event, or its absence, with the
 * expected one. A second test checks that the names of the event types convert both ways. No file
 * is needed, as the detector works on the text of the paths only.
 */
#include <gtest/gtest.h>

#include "core/workspace/ContainerMoveDetector.h"

namespace tessaline::core {
namespace {

TEST(ContainerMoveDetector, DetectMoveCases) {
    const std::string base = "/home/a/Tessaline/org/units/core/content/";
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        // Empty when the pair must not count as a move between status folders.
        std::optional<ContainerMoveEvent> event;
    };
    // Most cases change one thing from a plain move. The type key is the folder name without its
    // last character: "tasks2" becomes "tasks", which is no status-based type, while an "s" with a
    // combining accent is dropped as one character and leaves "task". A two-byte accented letter
    // at the end goes whole as well, so that folder also passes as "task". "open/T.md" has two
    // components and three are needed, so "tasks/open/T.md" is the shortest path that can match.
    const Case cases[] = {
        {"task between status folders", base + "tasks/open/T-1.md", base + "tasks/done/T-1.md",
         ContainerMoveEvent{"T-1.md", "task", "open", "done", base + "tasks/done/T-1.md"}},
        {"goal", base + "goals/open/G.md", base + "goals/achieved/G.md",
         ContainerMoveEvent{"G.md", "goal", "open", "achieved", base + "goals/achieved/G.md"}},
        {"decision", base + "decisions/draft/D.md", base + "decisions/approved/D.md",
         ContainerMoveEvent{"D.md", "decision", "draft", "approved",
                            base + "decisions/approved/D.md"}},
        {"incident", base + "incidents/open/I.md", base + "incidents/resolved/I.md",
         ContainerMoveEvent{"I.md", "incident", "open", "resolved",
                            base + "incidents/resolved/I.md"}},
        {"container outside defaults", base + "tasks/open/T.md", base + "tasks/review/T.md",
         ContainerMoveEvent{"T.md", "task", "open", "review", base + "tasks/review/T.md"}},
        {"spaces not compared", "/w/units/a/content/tasks/open/T.md",
         "/w/units/b/content/tasks/done/T.md",
         ContainerMoveEvent{"T.md", "task", "open", "done", "/w/units/b/content/tasks/done/T.md"}},
        {"new path kept as given", "/w//tasks/open/T.md", "/w//tasks/done/T.md",
         ContainerMoveEvent{"T.md", "task", "open", "done", "/w//tasks/done/T.md"}},
        {"canonically equal names", base + "tasks/open/Caf\xc3\xa9.md",
         base + "tasks/done/Cafe\xcc\x81.md",
         ContainerMoveEvent{"Cafe\xcc\x81.md", "task", "open", "done",
                            base + "tasks/done/Cafe\xcc\x81.md"}},
        {"profile is not status-based", base + "profiles/contacts/P.md",
         base + "profiles/team/P.md", std::nullopt},
        {"document", base + "documents/prds/D.md", base + "documents/guides/D.md", std::nullopt},
        {"meeting", base + "meetings/2025-03/M.md", base + "meetings/2025-04/M.md", std::nullopt},
        {"rename", base + "tasks/open/T-1.md", base + "tasks/done/T-2.md", std::nullopt},
        {"not markdown", base + "tasks/open/notes.txt", base + "tasks/done/notes.txt",
         std::nullopt},
        {"upper-case extension", base + "tasks/open/T.MD", base + "tasks/done/T.MD", std::nullopt},
        {"other type folder", base + "tasks/open/T.md", base + "goals/open/T.md", std::nullopt},
        {"same container", base + "tasks/open/T.md", base + "tasks/open/T.md", std::nullopt},
        {"unknown type", base + "tasks2/open/T.md", base + "tasks2/done/T.md", std::nullopt},
        {"last character with its combining mark", base + "tasks\xcc\x81/open/T.md",
         base + "tasks\xcc\x81/done/T.md",
         ContainerMoveEvent{"T.md", "task", "open", "done", base + "tasks\xcc\x81/done/T.md"}},
        {"any last character", base + "task\xc3\xa9/open/T.md", base + "task\xc3\xa9/done/T.md",
         ContainerMoveEvent{"T.md", "task", "open", "done", base + "task\xc3\xa9/done/T.md"}},
        {"too short", "open/T.md", "done/T.md", std::nullopt},
        {"shortest", "tasks/open/T.md", "tasks/done/T.md",
         ContainerMoveEvent{"T.md", "task", "open", "done", "tasks/done/T.md"}},
    };
    for (const Case& c : cases) {
        // Puts the case's name into a failure message, since all cases share the same assertion.
        SCOPED_TRACE(c.name);
        // Comparing optionals covers both outcomes: two empty ones are equal, and an empty one
        // never equals an event.
        EXPECT_EQ(ContainerMoveDetector::detectMove(c.from, c.to), c.event);
    }
}

TEST(FileEventType, RawValues) {
    for (auto type : {FileEventType::created, FileEventType::modified, FileEventType::deleted,
                      FileEventType::moved}) {
        // The round trip would still pass if two names were swapped, so one of them is checked
        // literally below.
        EXPECT_EQ(fileEventTypeFromString(toString(type)), type);
    }
    EXPECT_EQ(toString(FileEventType::moved), "moved");
    // Names are matched with their case, so a capital letter gives no type.
    EXPECT_EQ(fileEventTypeFromString("Created"), std::nullopt);
}

}  // namespace
}  // namespace tessaline::core
