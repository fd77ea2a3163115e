/*
 * Exercises the file operations and the SHA-256 helpers against real files in a temporary folder
 * that each test makes for itself. Most checks come in pairs: the result that is wanted, and then
 * what must be unchanged or absent afterwards, such as temporary files or a refused move's source.
 * FIFOs, links, sparse files and /proc stand for entries whose kind or reported size would mislead
 * a simple reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"
#include "testing/main/TempDir.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Hidden names are included, so a temporary file left behind shows up in the comparison. A set
// makes the order of the listing irrelevant.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder)) {
        result.insert(entry.path().filename().string());
    }
    return result;
}

TEST(AtomicWrite, ReplacesTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    fs::path target = dir / "item.md";
    writeFile(target, "old");
    for (Durability durability : {Durability::atomic, Durability::flushed}) {
        // The explicit length of 9 (3 + 1 + 5) keeps the NUL byte; without it the string would end
        // after "new".
        writeFileAtomically(target, std::string("new\0bytes", 9), durability);
        EXPECT_EQ(readFile(target), std::string("new\0bytes", 9));
        EXPECT_EQ(names(dir.path()), std::set<std::string>{"item.md"});
    }
}

TEST(AtomicWrite, FailureKeepsOldFileAndRemovesTemporary) {
    TempDir dir;
    fs::path target = dir / "taken";
    fs::create_directories(target / "child");  // rename over a non-empty folder fails
    EXPECT_THROW(writeFileAtomically(target, "x"), fs::filesystem_error);
    // The failed write must have removed its temporary file, leaving the folder as the only entry.
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"taken"});
    // A missing parent folder is an error and is not created.
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "f", "x"), fs::filesystem_error);
}

TEST(AtomicWrite, LeftoverTemporaryFileDoesNotBlockWrites) {
    TempDir dir;
    writeFile(dir / ".tessaline-tmp", "left by a crash");
    writeFileAtomically(dir / "a.md", "A");
    // The second write meets both the leftover and the first write's result, and may replace only
    // the latter.
    writeFileAtomically(dir / "a.md", "B");
    EXPECT_EQ(readFile(dir / "a.md"), "B");
    EXPECT_EQ(readFile(dir / ".tessaline-tmp"), "left by a crash");
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{".tessaline-tmp", "a.md"}));
}

TEST(ReadRegularFile, NothingForMissingFilesFoldersAndFifos) {
    TempDir dir;
    writeFile(dir / "f", "bytes");
    fs::create_directories(dir / "folder");
    // Nothing ever writes to this FIFO, so a blocking open would hang the test instead of failing
    // it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(readRegularFile(dir / "f"), "bytes");
    EXPECT_EQ(readRegularFile(dir / "missing"), std::nullopt);
    // The path runs through a file, which open reports as ENOTDIR, not ENOENT.
    EXPECT_EQ(readRegularFile(dir / "f" / "below-a-file"), std::nullopt);
    EXPECT_EQ(readRegularFile(dir / "folder"), std::nullopt);
    EXPECT_EQ(readRegularFile(dir / "fifo"), std::nullopt);
    // A link is no regular file: it could hand over a file from anywhere.
    fs::create_symlink(dir / "f", dir / "link");
    EXPECT_EQ(readRegularFile(dir / "link"), std::nullopt);
}

TEST(ReadRegularFileStart, ReadsOnlyTheStartOfLargeFiles) {
    TempDir dir;
    std::string big(200000, 'a');
    big[70000] = 'b';  // past the first read buffer
    writeFile(dir / "big", big);
    writeFile(dir / "small", "abc");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The 70001 bytes end exactly on the 'b' at index 70000, so the second piece of 4465 bytes
    // must be neither short nor misplaced.
    EXPECT_EQ(readRegularFileStartAt(AT_FDCWD, (dir / "big").c_str(), 70001), big.substr(0, 70001));
    // The file exists, so a bound of 0 gives an empty string and not nullopt.
    EXPECT_EQ(readRegularFileStartAt(AT_FDCWD, (dir / "big").c_str(), 0), "");
    EXPECT_EQ(readRegularFileStartAt(AT_FDCWD, (dir / "small").c_str(), 2048), "abc");
    EXPECT_EQ(readRegularFileStartAt(AT_FDCWD, (dir / "fifo").c_str(), 2048), std::nullopt);
}

// Sparse files take no disk, so a file of any size costs the test nothing.
void makeSparse(const fs::path& path, off_t size) {
    // truncate needs an existing file, so an empty one is written first and then stretched.
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

TEST(ReadRegularFileUpTo, ReadsUpToTheBoundAndRefusesMore) {
    TempDir dir;
    constexpr std::size_t kBound = 100000;  // past the first read buffer
    makeSparse(dir / "at-bound", kBound);
    makeSparse(dir / "one-more", kBound + 1);
    // The shift is done in off_t because 40 GiB does not fit a 32-bit int.
    makeSparse(dir / "huge", off_t{40} << 30);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "at-bound", dir / "link");

    // The holes of a sparse file read as zero bytes. A file of exactly the bound is still
    // accepted.
    EXPECT_EQ(readRegularFileUpTo(dir / "at-bound", kBound), std::string(kBound, '\0'));
    for (const char* name : {"one-more", "huge"}) {
        try {
            readRegularFileUpTo(dir / name, kBound);
            // Unlike FAIL, this records the failure and lets the loop go on to the next name.
            ADD_FAILURE() << name;
        } catch (const FileTooLargeError& error) {
            EXPECT_EQ(error.code(), std::errc::file_too_large) << name;
            EXPECT_EQ(error.maxBytes(), kBound) << name;
            EXPECT_EQ(error.path1(), dir / name);
        }
    }
    for (const char* name : {"missing", "fifo", "link"}) {
        EXPECT_EQ(readRegularFileUpTo(dir / name, kBound), std::nullopt) << name;
    }
    EXPECT_EQ(readRegularFileUpToAt(AT_FDCWD, (dir / "at-bound").c_str(), kBound)->size(), kBound);
    // Its size says 0, as a file that grows while it is read would say too
    // little: the bytes read decide.
    if (fs::exists("/proc/self/status")) {
        // The reported size passes the early check, so it is the eleventh byte read that makes
        // this throw.
        EXPECT_THROW(readRegularFileUpTo("/proc/self/status", 10), FileTooLargeError);
    }
}

TEST(ReadWholeFile, ReadsBytesAndRefusesFoldersAndMissingFiles) {
    TempDir dir;
    std::string big(200000, 'a');
    // The byte lies in the second piece of 65536 and is not valid UTF-8, so both the joining of
    // pieces and the handling of raw bytes are covered.
    big[123456] = '\xff';
    writeFile(dir / "big", big);
    EXPECT_EQ(readWholeFile(dir / "big"), big);
    // The comma operator writes the file first and then yields its path.
    EXPECT_EQ(readWholeFile((writeFile(dir / "empty", ""), dir / "empty")), "");
    try {
        readWholeFile(dir.path());
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
    }
    EXPECT_THROW(readWholeFile(dir / "nope"), fs::filesystem_error);
}

TEST(MoveWithoutReplacing, MovesAndNeverReplaces) {
    TempDir dir;
    writeFile(dir / "a", "A");
    writeFile(dir / "b", "B");
    try {
        moveWithoutReplacing(dir / "a", dir / "b");
        FAIL();
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
        EXPECT_NE(std::string(error.what()).find("already exists"), std::string::npos);
    }
    // A refused move must leave both files as they were.
    EXPECT_EQ(readFile(dir / "a"), "A");
    EXPECT_EQ(readFile(dir / "b"), "B");
    moveWithoutReplacing(dir / "a", dir / "c");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(readFile(dir / "c"), "A");
    // "a" was moved away above, so the source is missing; that is an error too.
    EXPECT_THROW(moveWithoutReplacing(dir / "a", dir / "d"), fs::filesystem_error);
}

TEST(Listing, SkipsHiddenEntriesAndEverythingBelowHiddenFolders) {
    TempDir dir;
    writeFile(dir / "a.md", "");
    writeFile(dir / ".DS_Store", "");
    writeFile(dir / ".hidden" / "inside.md", "");
    writeFile(dir / "sub" / "b.md", "");
    writeFile(dir / "sub" / ".c.md", "");
    writeFile(dir / "skip" / "d.md", "");
    // Following this link would walk the whole file system.
    fs::create_symlink("/", dir / "link");

    std::vector<std::string> top;
    for (const auto& entry : listVisible(dir.path())) {
        top.push_back(entry.path.filename().string());
    }
    // The file system gives entries in no fixed order, so the lists are sorted before they are
    // compared.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"a.md", "link", "skip", "sub"}));

    std::vector<std::string> walked;
    auto entries = walkVisible(
        dir.path(), [](const DirectoryEntry& entry) { return entry.path.filename() != "skip"; });
    for (const auto& entry : entries) {
        walked.push_back(entry.path.lexically_relative(dir.path()).string());
        if (entry.path.filename() == "link") {
            EXPECT_EQ(entry.type, fs::file_type::symlink);
        }
    }
    std::sort(walked.begin(), walked.end());
    // "skip" is listed although it was not entered, so "skip/d.md" is absent. ".hidden" is missing
    // together with its contents, although inside.md has a visible name.
    EXPECT_EQ(walked, (std::vector<std::string>{"a.md", "link", "skip", "sub", "sub/b.md"}));
    // A missing folder is an empty result for the walk but an error for the plain listing.
    EXPECT_TRUE(walkVisible(dir / "missing").empty());
    EXPECT_THROW(listVisible(dir / "missing"), fs::filesystem_error);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    TempDir dir;
    writeFile(dir / "f", "abc");
    // The second argument bounds the file's size: 3 bytes fit a bound of 3, while a bound of 2 is
    // refused.
    EXPECT_EQ(fileSha256Hex(dir / "f", 3), sha256Hex("abc"));
    EXPECT_THROW(fileSha256Hex(dir / "f", 2), FileTooLargeError);
    // Here a missing file throws, where readRegularFileUpTo would return nothing.
    EXPECT_THROW(fileSha256Hex(dir / "missing", 3), fs::filesystem_error);
    // Only a regular file is hashed: a link is not followed out of its folder,
    // and a FIFO does not block the caller.
    fs::create_symlink(dir / "f", dir / "link");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "folder", "fifo"}) {
        EXPECT_THROW(fileSha256Hex(dir / name, 3), fs::filesystem_error) << name;
    }
}

}  // namespace
}  // namespace tessaline::platform
