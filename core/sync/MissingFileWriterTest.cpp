/*
 * Calls MissingFileWriter through an engine built by the sync harness, once into an empty place,
 * once onto an existing file and once with a row too large. The tests look at the file on disk and
 * the file bases in the store, and the first two also at the watcher's calls, where "+" is a path
 * being hidden and "-" its release.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sync/MissingFileWriter.h"
#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"
#include "testing/support/SyncHarness.h"

namespace tessaline::core::synctest {
namespace {

using namespace ::tessaline::testsupport;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Members are initialised in the order they are declared, so fixture must come before the engine
// and file path made from it, and space before item. The constructor body runs after them all and
// can store both.
class MissingFileWriterTest : public ::testing::Test {
  protected:
    MissingFileWriterTest() {
        fixture.store->real.applyFullSync(snapshot(1, {space}, {item}), uuid(900));
    }

    SyncHarness fixture;
    Space space = makeSpace(100, "unit", "Growth");
    ContentItem item = makeItem(1, "TSK-GRO-000001", space);
    MissingFileWriter write{std::shared_ptr<ConcreteSyncEngine>(fixture.makeEngine())};
    fs::path file = fixture.fileOf(item, space);
};

TEST_F(MissingFileWriterTest, WritesTheRowHiddenFromTheWatcherAndKeepsItsBase) {
    write(item, space);

    const std::string bytes = MarkdownSerializer::serialize(item);
    EXPECT_EQ(platform::readWholeFile(file), bytes);
    EXPECT_THAT(fixture.store->real.fetchFileBases(uuid(900)),
                ElementsAre(FileBase{item.id, platform::sha256Hex(bytes)}));
    // After a successful write the path is still hidden; the release is left to the scheduler and
    // shows only once its clock has moved on three seconds.
    EXPECT_THAT(fixture.watcher.calls(), ElementsAre("+" + file.string()));
    fixture.scheduler->advance(std::chrono::seconds(3));
    EXPECT_THAT(fixture.watcher.calls(), ElementsAre("+" + file.string(), "-" + file.string()));
}

// A cycle that ran meanwhile wrote the cloud's newer version there.
TEST_F(MissingFileWriterTest, AFileThatAppearedMeanwhileIsKept) {
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, "newer");

    EXPECT_THROW(write(item, space), fs::filesystem_error);

    EXPECT_EQ(platform::readWholeFile(file), "newer");
    EXPECT_THAT(fixture.store->real.fetchFileBases(uuid(900)), IsEmpty());
    // A failed write releases the path at once, so the "-" is there without advancing the
    // scheduler.
    EXPECT_THAT(fixture.watcher.calls(), ElementsAre("+" + file.string(), "-" + file.string()));
}

// A row the download stored without writing its file, as no reader would
// take that file back.
TEST_F(MissingFileWriterTest, ARowOverTheBoundIsNotWritten) {
    // The body alone reaches the bound exactly, and the front matter serialised with it takes the
    // file over.
    item.body = std::string(kMaxItemFileBytes, 'x');

    EXPECT_THROW(write(item, space), platform::FileTooLargeError);

    EXPECT_FALSE(fs::exists(file));
    EXPECT_THAT(fixture.store->real.fetchFileBases(uuid(900)), IsEmpty());
}

}  // namespace
}  // namespace tessaline::core::synctest
