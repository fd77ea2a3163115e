/*
 * Runs a table of paths through contentIdFromFileName and compares each result with the id
 * expected, or with nullopt where the name gives none. Doubled dashes, an upper-case extension and
 * extra pieces are accepted; a missing piece, a number of two or seven digits, another extension
 * or a trailing slash is not.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/sync/ContentIdFromFileName.h"

namespace tessaline::core {
namespace {

TEST(ContentIdFromFileName, TakesThreePiecesWithASixDigitNumber) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {"/w/units/a/content/tasks/open/tsk-gro-000042-plan.MD", "TSK-GRO-000042"},
        {"tsk--gro-000042.md", "TSK-GRO-000042"},
        {"TSK-GRO-000001-a-b-c.md", "TSK-GRO-000001"},
        {"tsk-gro-42.md", std::nullopt},
        {"tsk-000042.md", std::nullopt},
        {"tsk-gro-00004a.md", std::nullopt},
        {"tsk-gro-0000421.md", std::nullopt},
        {"tsk-gro-000042.txt", std::nullopt},
        {"notes.md", std::nullopt},
        {".md", std::nullopt},
        // Six numeric characters of another script count, as characters.
        {"tsk-gro-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6.md",
         "TSK-GRO-\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"},
        {"\xc3\xa9ti-gro-000001.md", "\xc3\x89TI-GRO-000001"},
        {"/dir/tsk-gro-000042.md/", std::nullopt},
    };
    // A mismatch does not stop the loop, so the path is printed to tell which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(contentIdFromFileName(c.path), c.id) << c.path;
}

}  // namespace
}  // namespace tessaline::core
