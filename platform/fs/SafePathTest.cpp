#include <gtest/gtest.h>

#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const std::string kBadSegments[] = {
    "", ".", "..", "a/b", "/etc", "/", "../x", "x/..", std::string("a\0b", 3)};

TEST(SafeJoin, RefusesEveryUnsafeSegmentAndSentinelSurvives) {
    TempDir dir;
    fs::path root = dir / "root";
    fs::create_directories(root);
    writeFile(dir / "sentinel", "keep");
    for (const std::string& segment : kBadSegments) {
        SCOPED_TRACE(segment);
        EXPECT_TRUE(segmentProblem(segment).has_value());
        EXPECT_THROW(safeJoin(root, {"units", segment}), UnsafePathError);
        EXPECT_THROW(safeJoin(root, {segment}), UnsafePathError);
    }
    EXPECT_THROW(safeJoin(root, {"..", "sentinel"}), UnsafePathError);
    EXPECT_EQ(readFile(dir / "sentinel"), "keep");
}

TEST(SafeJoin, JoinsOrdinarySegmentsVerbatim) {
    fs::path root = "/w/org";
    EXPECT_EQ(safeJoin(root, {"units", "café zürich", "T-1 x.md"}),
              fs::path("/w/org/units/café zürich/T-1 x.md"));
    EXPECT_EQ(safeJoin("/w/org/", {"a", "...", ".hidden"}), fs::path("/w/org/a/.../.hidden"));
    std::vector<std::string> segments{"a", "b"};
    EXPECT_EQ(safeJoin(root, segments), fs::path("/w/org/a/b"));
    EXPECT_THROW(safeJoin(root, std::span<const std::string>()), UnsafePathError);
    EXPECT_THROW(safeJoin("", {"a"}), UnsafePathError);
    for (const char* odd : {"/w/../x", "relative/root", "/", "/w/./org/"}) {
        EXPECT_TRUE(isStrictlyBelow(odd, safeJoin(odd, {"a", "..b", "c.."}))) << odd;
    }
}

TEST(SafeJoin, RefusesPathsThroughSymbolicLinksBelowTheRoot) {
    TempDir dir;
    fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside / "secret.md", "private");
    fs::path real = dir / "real-root";
    fs::create_directories(real / "units");
    fs::create_symlink(outside, real / "units/linked");
    fs::create_symlink(outside / "secret.md", real / "units/item.md");

    for (const std::vector<std::string>& segments : std::vector<std::vector<std::string>>{
             {"units", "linked", "new.md"},     // passes through a folder link
             {"units", "linked", "a", "b.md"},  // and on to entries that do not exist
         }) {
        EXPECT_THROW(safeJoin(real, segments), UnsafePathError) << segments.back();
    }
    // A link as the last entry is joined: writing replaces the link itself,
    // and reading a regular file does not follow it.
    EXPECT_EQ(safeJoin(real, {"units", "linked"}), real / "units/linked");
    EXPECT_EQ(safeJoin(real, {"units", "item.md"}), real / "units/item.md");
    EXPECT_EQ(readRegularFile(real / "units/item.md"), std::nullopt);
    writeFileAtomically(real / "units/item.md", "replaced");
    EXPECT_FALSE(fs::is_symlink(real / "units/item.md"));
    EXPECT_THROW(safeJoinRelative(real, "units/linked/secret.md"), UnsafePathError);
    // Entries that do not exist yet, and a root that is itself a link, are fine.
    EXPECT_EQ(safeJoin(real, {"units", "new", "x.md"}), real / "units/new/x.md");
    fs::create_symlink(real, dir / "root-link");
    EXPECT_EQ(safeJoin(dir / "root-link", {"units", "x.md"}), dir / "root-link/units/x.md");
    EXPECT_EQ(readFile(outside / "secret.md"), "private");
}

TEST(SafeJoin, ErrorIsAFileSystemErrorNamingTheSegment) {
    try {
        safeJoin("/w", {"ok", "../../etc"});
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::invalid_argument);
        EXPECT_NE(std::string(error.what()).find("../../etc"), std::string::npos);
    }
}

TEST(SafeJoinRelative, SplitsAtSeparatorsAndRefusesTraversal) {
    fs::path root = "/w";
    EXPECT_EQ(safeJoinRelative(root, "units/a/content/tasks/open/r.md"),
              fs::path("/w/units/a/content/tasks/open/r.md"));
    for (const char* bad :
         {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", "..", "a/.."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(safeJoinRelative(root, bad), UnsafePathError);
    }
}

TEST(PathContainment, StrictlyBelowAndRelativeText) {
    struct Case {
        const char* root;
        const char* path;
        std::optional<std::string> relative;
    };
    const Case cases[] = {
        {"/w/org", "/w/org/units/a.md", "units/a.md"},
        {"/w/org/", "/w/org/units/a.md", "units/a.md"},
        {"/w/org", "/w/org", std::nullopt},
        {"/w/org", "/w/org/", std::nullopt},
        {"/w/org", "/w/organisation/a.md", std::nullopt},
        {"/w/org", "/w/org/../x", std::nullopt},
        {"/w/org", "/w/org/a/../../org/b", "b"},
        {"/w/org", "/elsewhere/w/org/a", std::nullopt},
        {"/w/org", "w/org/a", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        EXPECT_EQ(relativeBelow(c.root, c.path), c.relative);
        EXPECT_EQ(isStrictlyBelow(c.root, c.path), c.relative.has_value());
    }
}

}  // namespace
}  // namespace tessaline::platform
