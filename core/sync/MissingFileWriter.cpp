#include "core/sync/MissingFileWriter.h"

#include <filesystem>
#include <string>

#include "core/workspace/ItemFiles.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/Files.h"
#include "platform/fs/Sha256.h"

namespace tessaline::core {

MissingFileWriter::MissingFileWriter(std::shared_ptr<ConcreteSyncEngine> engine)
    : engine_(std::move(engine)) {}

void MissingFileWriter::operator()(const ContentItem& item, const Space& space) const {
    const std::filesystem::path file = engine_->deps().workspaceManager->fileURL(item, space);
    const std::string path = file.string();
    const std::string bytes = MarkdownSerializer::serialize(item);
    // A row the download stored without writing its file, as no reader of
    // item files would take it back.
    if (bytes.size() > kMaxItemFileBytes)
        throw platform::FileTooLargeError(file, kMaxItemFileBytes);
    engine_->suppress(path);
    try {
        // The row was read before the folder was walked: a sync cycle asked
        // meanwhile (by an agent, say) may have put the cloud's newer version
        // at this place since, and the row must not replace it.
        std::filesystem::create_directories(file.parent_path());
        platform::AtomicFile out(file);
        out.write(bytes);
        out.commitWithoutReplacing();
    } catch (...) {
        engine_->releaseNow(path);
        throw;
    }
    engine_->releaseLater(path);
    engine_->deps().localStore->recordFileBases({{item.id, platform::sha256Hex(bytes)}});
}

}  // namespace tessaline::core
