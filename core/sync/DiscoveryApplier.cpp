/*
 * Walks a list of actions once and turns each into a store write, a file write or a log line. Two
 * values last for one call of apply: the path of a refused watcher mark, which silences the
 * deletion step behind it, and the number of files restored, logged once at the end.
 */
#include "core/sync/DiscoveryApplier.h"

#include <cstdint>
#include <exception>
#include <string>

namespace tessaline::core {
namespace {

// Joins the lambdas into one callable from which std::visit picks the overload for the action
// held. An action type added to the variant without a handler does not compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

DiscoveryApplier::DiscoveryApplier(LocalStoreProtocol& store, platform::Logger log,
                                   ItemFileWriter writeItemFile)
    : store_(store), log_(std::move(log)), writeItemFile_(std::move(writeItemFile)) {}

void DiscoveryApplier::apply(const std::vector<DiscoveryAction>& actions) const {
    // The path of the mark just refused: the deletion record that follows it
    // is dropped with it.
    const std::string* refused = nullptr;
    // `refused` points at a string inside `actions`, so the list must stay unchanged during the
    // call. A deletion step with another path is still carried out.
    auto followsRefusedMark = [&](const std::string& path) {
        return refused != nullptr && *refused == path;
    };
    std::int64_t restored = 0;
    for (const auto& action : actions) {
        std::visit(
            Overloaded{
                [&](const MarkDirty& mark) {
                    // Each new mark forgets the last refusal; otherwise a later, accepted mark of
                    // the same path would lose its deletion record.
                    refused = nullptr;
                    try {
                        store_.markDirty(mark.path, mark.changeType);
                    } catch (const std::exception& e) {
                        switch (mark.origin) {
                            case MarkDirty::Origin::startCheck:
                                // Leaves the loop at once: later actions are not tried and the
                                // closing count is not logged, though steps already done stay
                                // done.
                                throw;
                            case MarkDirty::Origin::fileEvent:
                                log_(std::string("fileWatcher: failed to mark dirty: ") + e.what());
                                refused = &mark.path;
                                break;
                            case MarkDirty::Origin::containerMove:
                                // `refused` stays null here, as a move's mark has no deletion step
                                // behind it to drop.
                                log_(std::string(
                                         "fileWatcher: failed to mark container move dirty: ") +
                                     e.what());
                                break;
                        }
                    }
                },
                [&](const RecordDeletion& deletion) {
                    if (followsRefusedMark(deletion.path))
                        return;
                    // The mark was accepted before this step, so a failure here leaves the file
                    // marked as deleted, only without its item's id and version.
                    try {
                        store_.recordDeletedContent(deletion.path, deletion.item.id,
                                                    deletion.item.version);
                    } catch (const std::exception& e) {
                        log_("fileWatcher: failed to record deletion metadata for " +
                             deletion.path + ": " + e.what());
                    }
                },
                [&](const DeletionUnknown& deletion) {
                    if (followsRefusedMark(deletion.path))
                        return;
                    log_("fileWatcher: deletion metadata not found for " + deletion.path +
                         " — will retry");
                },
                [&](const WriteMissingFile& missing) {
                    // Calling an empty std::function throws, and the catch below would then log a
                    // failure for each missing file.
                    if (!writeItemFile_)
                        return;
                    try {
                        writeItemFile_(missing.row, missing.space);
                        // Reached only when the writer returns, so a failed file is not counted.
                        ++restored;
                    } catch (const std::exception& e) {
                        log_("performInitialSync: could not write missing file " + missing.path +
                             " again: " + e.what());
                    }
                },
                [&](const LogLine& line) { log_(line.text); },
            },
            action);
    }
    if (restored > 0)
        log_("performInitialSync: " + std::to_string(restored) +
             " files missing since the program last ran written again from the store");
}

}  // namespace tessaline::core
