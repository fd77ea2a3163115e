/*
 * Stateless helpers that set up the engine's log, clean text for it, post the conflict signal and
 * turn front-matter YAML into dates and JSON values. The value conversion is recursive and strict:
 * one part that JSON cannot hold, at whatever depth, makes the whole value absent.
 * anyCodableMetadata calls it once per text-keyed entry, so there a failure costs that entry and
 * not the map.
 */
#include "core/sync/SyncSupport.h"

#include <cstdlib>

#include "core/workspace/WorkspacePaths.h"
#include "platform/dbus/SessionBus.h"

namespace tessaline::core {

platform::Logger makeSyncLog(std::shared_ptr<platform::Clock> clock,
                             const std::filesystem::path& home) {
    platform::Logger log(std::move(clock));
    log.to(platform::makeFileLogSink(WorkspacePaths::ofHome(home).log(),
                                     platform::LogFileAccess::ownerOnly),
           platform::LogFormat{.timeStamp = true, .prefix = "[SyncEngine] "});
    log.to(platform::standardOutputLogSink(), platform::LogFormat{.prefix = "[SyncEngine] "});
    return log;
}

std::string printableLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative there, fall below 0x20 and turn into "?". With it "é" passes unchanged, while a
        // tab (0x09) is replaced.
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
    }
    return out;
}

void announceConflictsOnSessionBus(std::int64_t count) {
    platform::emitSessionSignal("/com/tessaline", "com.tessaline", "syncConflictDetected", count);
}

std::optional<platform::Instant> parseFrontMatterDate(const platform::YamlValue* value) {
    if (value == nullptr || !value->isText())
        return std::nullopt;
    return platform::parseISO8601(value->asText(), platform::FractionRule::optional);
}

std::optional<AnyCodableValue> anyCodableValue(const platform::YamlValue& value) {
    using Kind = platform::YamlValue::Kind;
    switch (value.kind()) {
        case Kind::text:
            return AnyCodableValue(value.asText());
        case Kind::integer:
            return AnyCodableValue(value.asInt());
        case Kind::floating:
            return AnyCodableValue(value.asDouble());
        case Kind::boolean:
            return AnyCodableValue(value.asBool());
        case Kind::null:
            // A YAML null is a value of its own: the result holds a JSON null, unlike the empty
            // optional that means unconvertible.
            return AnyCodableValue(nullptr);
        case Kind::sequence: {
            AnyCodableValue::Array array;
            array.reserve(value.asSequence().size());
            for (const platform::YamlValue& element : value.asSequence()) {
                std::optional<AnyCodableValue> converted = anyCodableValue(element);
                // Gives up instead of skipping the element, so a list never comes out shorter than
                // it was written.
                if (!converted)
                    return std::nullopt;
                array.push_back(std::move(*converted));
            }
            return std::optional<AnyCodableValue>(std::in_place, std::move(array));
        }
        case Kind::mapping: {
            AnyCodableValue::Object object;
            for (const auto& [key, entry] : value.asMapping()) {
                if (!key.isText())
                    return std::nullopt;
                std::optional<AnyCodableValue> converted = anyCodableValue(entry);
                if (!converted)
                    return std::nullopt;
                // Should two entries have the same key text, the later one wins.
                object.insert_or_assign(key.asText(), std::move(*converted));
            }
            return std::optional<AnyCodableValue>(std::in_place, std::move(object));
        }
        case Kind::timestamp:
        case Kind::merge:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Metadata> anyCodableMetadata(const platform::YamlValue* value) {
    if (value == nullptr || !value->isMapping())
        return std::nullopt;
    Metadata metadata;
    for (const auto& [key, entry] : value->asMapping()) {
        if (!key.isText())
            continue;
        if (std::optional<AnyCodableValue> converted = anyCodableValue(entry)) {
            metadata.insert_or_assign(key.asText(), std::move(*converted));
        }
    }
    // An empty mapping and one that lost all its entries end alike, so a map that is returned has
    // at least one entry.
    if (metadata.empty())
        return std::nullopt;
    return metadata;
}

}  // namespace tessaline::core
