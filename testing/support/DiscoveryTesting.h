/*
 * The first describe() tries the kinds of action one after another and gives one line for the kind
 * it finds. The second applies it to a whole plan and keeps the order, so comparing the lists
 * checks the sequence as well.
 */
#pragma once

// Local discovery's actions as short lines, so that a test compares a plan
// with the lines it expects.

#include <string>
#include <variant>
#include <vector>

#include "core/sync/DiscoveryAction.h"

namespace tessaline::core::synctest {

inline std::string describe(const DiscoveryAction& action) {
    // A changed file seen through an event reads, for example, "mark modified a.md (event)".
    if (const auto* mark = std::get_if<MarkDirty>(&action)) {
        const char* origin = mark->origin == MarkDirty::Origin::fileEvent       ? "event"
                             : mark->origin == MarkDirty::Origin::containerMove ? "move"
                                                                                : "start";
        return std::string("mark ") + mark->changeType + " " + mark->path + " (" + origin + ")";
    }
    if (const auto* deletion = std::get_if<RecordDeletion>(&action))
        return "record deletion " + deletion->path + " as " + deletion->item.id.lower() + " v" +
               std::to_string(deletion->item.version);
    if (const auto* unknown = std::get_if<DeletionUnknown>(&action))
        return "deletion unknown " + unknown->path;
    if (const auto* missing = std::get_if<WriteMissingFile>(&action))
        return "write again " + missing->path + " from " + missing->row.id.lower() + " v" +
               std::to_string(missing->row.version);
    // LogLine is the last kind left. std::get throws for any other, so a new kind of action needs
    // its own branch above.
    return "log " + std::get<LogLine>(action).text;
}

// An empty plan gives an empty list.
inline std::vector<std::string> describe(const std::vector<DiscoveryAction>& actions) {
    std::vector<std::string> lines;
    for (const auto& action : actions)
        lines.push_back(describe(action));
    return lines;
}

}  // namespace tessaline::core::synctest
