/*
 * Exercises AttachmentManager on real files in a temporary directory, with the workspace root one
 * level down so that paths beside it can be tested too. One group of tests follows an attachment
 * from stub to download, back to stub and to removal, checking what is on disk after each step.
 * The other feeds in names, folders and links that lead elsewhere, expects UnsafePathError, and
 * then checks that nothing outside the root was changed.
 */
#include <gtest/gtest.h>

#include "core/workspace/AttachmentManager.h"
#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/fs/SafePath.h"
#include "testing/main/TempDir.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {
namespace fs = std::filesystem;
using namespace testsupport;
using tessaline::testsupport::readFile;
using tessaline::testsupport::TempDir;
using tessaline::testsupport::writeFile;

// The MIME type and size stay unset, so stubs built from this show the fallback values unless a
// test fills them in.
LocalAttachment attachment(std::string filename) {
    LocalAttachment a{};
    a.id = uuid("0d3c9a52-7f1e-4b8a-9c2d-5e6f7a8b9c0d");
    a.contentItemId = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
    a.filename = std::move(filename);
    a.storagePath = "org/x";
    a.downloadStatus = AttachmentDownloadStatus::pending;
    return a;
}

// The members depend on each other in declaration order: the root comes from the temporary
// directory, the manager from the root, and the folder from the manager. Reordering them would use
// an object before it is built.
class AttachmentManagerTest : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path root = dir / "org";
    AttachmentManager manager{root};
    fs::path folder = manager.attachmentsDirectory("T-42", "task", "units/core");
};

TEST_F(AttachmentManagerTest, FolderAndStubText) {
    EXPECT_EQ(folder, root / "units/core/content/tasks/attachments/T-42");
    // Building the manager and asking for a folder must not create even the root.
    EXPECT_FALSE(fs::exists(root));
    LocalAttachment report = attachment("report.pdf");
    EXPECT_EQ(AttachmentManager::stubText(report),
              "[tessaline-attachment-stub]\n"
              "id = 0D3C9A52-7F1E-4B8A-9C2D-5E6F7A8B9C0D\n"
              "filename = report.pdf\n"
              "mime_type = unknown\n"
              "size_bytes = 0\n"
              "content_item_id = 5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B\n"
              "status = not_downloaded\n"
              "\n"
              "To download: tessaline attachment download 0D3C9A52-7F1E-4B8A-9C2D-5E6F7A8B9C0D");
    report.mimeType = "application/pdf";
    report.sizeBytes = 1234;
    std::string text = AttachmentManager::stubText(report);
    EXPECT_NE(text.find("mime_type = application/pdf\nsize_bytes = 1234\n"), std::string::npos);
}

TEST_F(AttachmentManagerTest, StubDownloadRevertRemove) {
    LocalAttachment report = attachment("report.pdf");
    manager.writeStub(report, folder);
    EXPECT_EQ(readFile(folder / "report.pdf.stub"), AttachmentManager::stubText(report));
    EXPECT_FALSE(AttachmentManager::isDownloaded(report, folder));

    // The length is given because the bytes contain a NUL: 4 for "%PDF", 1 for the NUL and 5 for
    // "bytes" make 10. Without it the string would end after "%PDF" and the test would not show
    // that binary content survives.
    fs::path file = manager.storeDownloaded(report, std::string("%PDF\0bytes", 10), folder);
    EXPECT_EQ(file, folder / "report.pdf");
    EXPECT_EQ(AttachmentManager::localFileURL(report, folder), file);
    EXPECT_EQ(readFile(file), std::string("%PDF\0bytes", 10));
    EXPECT_FALSE(fs::exists(folder / "report.pdf.stub"));
    EXPECT_TRUE(AttachmentManager::isDownloaded(report, folder));
    // By now there is no stub to remove and a file is already there, so this covers replacing an
    // earlier download.
    manager.storeDownloaded(report, "again", folder);
    EXPECT_EQ(readFile(file), "again");

    manager.revertToStub(report, folder);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(folder / "report.pdf.stub"));

    LocalAttachment other = attachment("other.txt");
    manager.storeDownloaded(other, "x", folder);
    manager.removeAttachmentFiles(report, folder);
    EXPECT_TRUE(fs::exists(folder / "other.txt"));  // the folder stays while others remain
    manager.removeAttachmentFiles(other, folder);
    EXPECT_FALSE(fs::exists(folder));
    manager.removeAttachmentFiles(other, folder);  // nothing left: no error
}

// A name too long for the file system is shortened; stub and file follow it.
TEST_F(AttachmentManagerTest, LongNamesAreShortenedForStubAndFile) {
    // The name has 304 characters, beyond the usual limit of 255 bytes for one file name, and the
    // stub adds ".stub" on top.
    LocalAttachment scan = attachment(std::string(300, 's') + ".pdf");
    manager.writeStub(scan, folder);
    manager.storeDownloaded(scan, "bytes", folder);
    fs::path file = AttachmentManager::localFileURL(scan, folder);
    EXPECT_EQ(file.filename(), WorkspaceFileNaming::attachmentFileName(scan));
    EXPECT_EQ(readFile(file), "bytes");
    manager.revertToStub(scan, folder);
    EXPECT_FALSE(AttachmentManager::isDownloaded(scan, folder));
    // The stub's name is the shortened file name plus the suffix, not a separate shortening of the
    // longer name.
    EXPECT_EQ(readFile(file.string() + ".stub"), AttachmentManager::stubText(scan));
    manager.removeAttachmentFiles(scan, folder);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AttachmentManagerTest, FailedDownloadKeepsTheStubAndLeavesNoPartialFile) {
    LocalAttachment report = attachment("report.pdf");
    manager.writeStub(report, folder);
    // A directory with something in it now holds the file's name, so the final step of the atomic
    // write fails after the bytes have been written elsewhere.
    fs::create_directories(folder / "report.pdf" / "blocker");  // the rename cannot replace it
    EXPECT_THROW(manager.storeDownloaded(report, "bytes", folder), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(folder / "report.pdf.stub"));
    // Anything besides the blocking directory and the stub would be a temporary file left by the
    // failed write.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_TRUE(entry.path().filename() == "report.pdf" ||
                    entry.path().filename() == "report.pdf.stub")
            << entry.path();
    }
}

TEST_F(AttachmentManagerTest, UnsafeNamesAreRefusedAndSentinelSurvives) {
    writeFile(dir / "sentinel", "keep");
    // These cover the empty name, the two dot names, climbing, a nested path, an absolute path and
    // an embedded NUL. The last needs its length of 3, or it would shrink to the valid name "a".
    const std::string bad[] = {
        "", ".", "..", "../../../../sentinel", "a/b", "/etc/passwd", std::string("a\0b", 3)};
    for (const std::string& name : bad) {
        // Each bad name is tried in every role it can play: item folder, type key and file name.
        // The static isDownloaded must refuse it as well, though it has no root to compare with.
        SCOPED_TRACE(name);
        EXPECT_THROW(manager.attachmentsDirectory(name, "task", "units/core"),
                     platform::UnsafePathError);
        EXPECT_THROW(manager.attachmentsDirectory("T-1", name, "units/core"),
                     platform::UnsafePathError);
        LocalAttachment hostile = attachment(name);
        EXPECT_THROW(manager.writeStub(hostile, folder), platform::UnsafePathError);
        EXPECT_THROW(manager.storeDownloaded(hostile, "x", folder), platform::UnsafePathError);
        EXPECT_THROW(manager.revertToStub(hostile, folder), platform::UnsafePathError);
        EXPECT_THROW(manager.removeAttachmentFiles(hostile, folder), platform::UnsafePathError);
        EXPECT_THROW(AttachmentManager::isDownloaded(hostile, folder), platform::UnsafePathError);
    }
    // A space folder may have several levels, so it is judged as part of the whole path. An empty
    // one is refused too: the text would then start with "/content", an absolute path.
    for (const char* space : {"../..", "/etc", "units/../..", ""}) {
        EXPECT_THROW(manager.attachmentsDirectory("T-1", "task", space), platform::UnsafePathError);
    }
    EXPECT_EQ(readFile(dir / "sentinel"), "keep");
}

TEST_F(AttachmentManagerTest, FoldersThroughLinksOrOutsideTheRootAreRefused) {
    fs::path outside = dir / "outside";
    fs::create_directories(outside);
    LocalAttachment report = attachment("report.pdf");
    // Runs four operations that change files against one folder, so each kind of bad folder below
    // is tested for stubbing, storing, reverting and removing alike.
    auto refusesEverything = [&](const fs::path& target) {
        EXPECT_THROW(manager.writeStub(report, target), platform::UnsafePathError);
        EXPECT_THROW(manager.storeDownloaded(report, "x", target), platform::UnsafePathError);
        EXPECT_THROW(manager.revertToStub(report, target), platform::UnsafePathError);
        EXPECT_THROW(manager.removeAttachmentFiles(report, target), platform::UnsafePathError);
    };
    // the item folder itself is a link
    fs::create_directories(folder.parent_path());
    fs::create_symlink(outside, folder);
    refusesEverything(folder);
    // This removes the link itself, not the directory it points to, so the name is free again and
    // "outside" remains for the next cases.
    fs::remove(folder);
    // the space folder is a link
    fs::create_directories(root / "units");
    fs::create_symlink(outside, root / "units/linked");
    EXPECT_THROW(manager.attachmentsDirectory("T-1", "task", "units/linked"),
                 platform::UnsafePathError);
    // The link now sits in the middle of the path. Checking just the last folder would miss it.
    refusesEverything(root / "units/linked/content/tasks/attachments/T-1");
    // a folder that is not below the root
    refusesEverything(outside);
    // "org-other" begins with the root's own name "org", so comparing the paths as plain text
    // prefixes would wrongly accept it.
    refusesEverything(dir / "org-other/content");
    // Had a refused call followed a link or created its folder before checking, something would be
    // left here.
    EXPECT_TRUE(fs::is_empty(outside));
}

// The new root takes effect for the next call and does not have to exist yet.
TEST_F(AttachmentManagerTest, RootCanBeReplaced) {
    manager.updateWorkspaceRoot(dir / "next");
    EXPECT_EQ(manager.workspaceRoot(), dir / "next");
    EXPECT_EQ(manager.attachmentsDirectory("N-1", "note", "projects/p"),
              dir / "next/projects/p/content/notes/attachments/N-1");
}

}  // namespace
}  // namespace tessaline::core
