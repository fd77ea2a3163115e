#pragma once

// Routines every operation of the sync engine shares.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/AnyCodableValue.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/Instant.h"
#include "platform/time/Scheduler.h"
#include "platform/yaml/YamlValue.h"

namespace tessaline::core {

// What the engine needs besides its dependency record: where its lines go,
// what time it is, where delayed work runs and how a conflict is announced to
// other processes. Tests pass a capturing log, a manual clock and scheduler.
struct SyncEngineEnvironment {
    platform::Logger log;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Scheduler> scheduler;
    // Called with the number of conflicted items; never throws.
    std::function<void(std::int64_t count)> announceConflicts;
    // Runs just before the engine replaces, moves or removes a file it has
    // judged; tests save the file there to show it is judged again.
    std::function<void(const std::filesystem::path& file)> beforeFileChange;
    // Runs once a file the engine judges off its name has left its place
    // (with the path it went to) and before anything else is done with it;
    // tests stop the program there.
    std::function<void(const std::filesystem::path& movedTo)> afterFileMovedAside;
};

// The engine's log: "<time> [SyncEngine] <message>" appended to
// <home>/Tessaline/.tvx.log, and "[SyncEngine] <message>" on standard output.
platform::Logger makeSyncLog(std::shared_ptr<platform::Clock> clock,
                             const std::filesystem::path& home);

// Names from the cloud and files may hold line breaks; a log line stays one
// line: control characters become "?".
std::string printableLogText(std::string_view text);

// Posts the conflict signal on the session bus; nothing when there is none.
void announceConflictsOnSessionBus(std::int64_t count);

// A front-matter text holding an internet date-time with a zone, with or
// without fractional seconds; anything else (a date alone, a value the reader
// already typed) is absent.
std::optional<platform::Instant> parseFrontMatterDate(const platform::YamlValue* value);

// The free JSON value of an untyped front-matter value; absent for what JSON
// cannot hold (an instant, a merge key, a mapping with a non-text key), also
// when nested.
std::optional<AnyCodableValue> anyCodableValue(const platform::YamlValue& value);

// The metadata map of a front-matter mapping: unconvertible entries are left
// out; absent when the value is no mapping or nothing is left.
std::optional<Metadata> anyCodableMetadata(const platform::YamlValue* value);

}  // namespace tessaline::core
