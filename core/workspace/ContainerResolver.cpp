/*
 * Turns an item's type key into a folder name by finding its row in one constant table and
 * following the pattern given there. containerFor does the whole derivation, taking the status,
 * the metadata value under subtypeField or the month from monthContainer, and using the row's
 * fallback where a status or subtype is missing. The pattern queries read the same table, so a new
 * row reaches them and containerFor together.
 */
#include "core/workspace/ContainerResolver.h"

#include "platform/time/Clock.h"

namespace tessaline::core {

const std::map<std::string, ContainerConfig, std::less<>>& ContainerResolver::containerConfigs() {
    using P = ContainerPattern;
    // Monthly rows list no folders because their names come from dates. In the other rows the
    // fallback is also one of the listed folders.
    static const std::map<std::string, ContainerConfig, std::less<>> table = {
        {"task", {P::status, {"open", "in-progress", "done", "blocked", "cancelled"}, "open"}},
        {"goal", {P::status, {"open", "in-progress", "achieved", "abandoned"}, "open"}},
        {"decision",
         {P::status, {"draft", "proposed", "approved", "rejected", "superseded"}, "draft"}},
        {"incident",
         {P::status, {"open", "investigating", "mitigating", "resolved", "post-mortem"}, "open"}},
        {"profile", {P::subtype, {"contacts", "partners", "team", "products"}, "contacts"}},
        {"record", {P::subtype, {"transcripts", "time-entries", "inspections"}, "transcripts"}},
        {"document", {P::subtype, {"prds", "policies", "guides"}, "prds"}},
        {"meeting", {P::monthly, {}, "general"}},
        {"event", {P::monthly, {}, "general"}},
        {"note", {P::monthly, {}, "general"}},
        {"log", {P::monthly, {}, "general"}},
        {"expense", {P::monthly, {}, "general"}},
    };
    return table;
}

std::optional<ContainerPattern> ContainerResolver::containerPattern(std::string_view typeKey) {
    const auto& table = containerConfigs();
    auto found = table.find(typeKey);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second.pattern;
}

bool ContainerResolver::isStatusBased(std::string_view typeKey) {
    // An empty optional equals no pattern, so a type without a row gives false.
    return containerPattern(typeKey) == ContainerPattern::status;
}

std::string ContainerResolver::subtypeField(std::string_view typeKey) {
    if (typeKey == "profile") {
        return "profile_type";
    }
    if (typeKey == "record") {
        return "record_type";
    }
    // The general rule below would give "document_type", a key under which containerFor would miss
    // the subtype.
    if (typeKey == "document") {
        return "doc_type";
    }
    return std::string(typeKey) + "_type";
}

std::string ContainerResolver::monthContainer(std::optional<platform::Instant> instant) {
    return platform::formatYearMonth(instant ? *instant : platform::systemClock()->now());
}

std::string ContainerResolver::containerFor(const ContentItem& item) {
    const auto& table = containerConfigs();
    auto found = table.find(item.typeKey);
    if (found == table.end()) {
        return "general";
    }
    const ContainerConfig& config = found->second;
    switch (config.pattern) {
        case ContainerPattern::status:
            // Only an absent status is replaced: an empty one stays "", and one outside the
            // defaults, such as "review", is returned unchanged.
            return item.status.value_or(config.fallback);
        case ContainerPattern::subtype: {
            if (item.metadata) {
                auto value = item.metadata->find(subtypeField(item.typeKey));
                // The kind is tested before the text is read, so a profile_type of 3 ends at the
                // fallback "contacts", as an empty text does.
                if (value != item.metadata->end() && value->second.isString() &&
                    !value->second.asString().empty()) {
                    return value->second.asString();
                }
            }
            return config.fallback;
        }
        case ContainerPattern::monthly:
            return monthContainer(item.createdAt);
    }
    return config.fallback;
}

}  // namespace tessaline::core
