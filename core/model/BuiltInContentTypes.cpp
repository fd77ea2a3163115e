/*
 * Holds the fixed vocabulary of type keys, statuses and priorities and answers exact,
 * case-sensitive lookups in it. Each table is built on first use and then shared by reference, and
 * the lookup functions go through those accessors. The listing helper works on any set of texts
 * and does not touch the tables.
 */
#include "core/model/BuiltInContentTypes.h"

namespace tessaline::core {
namespace builtin {

const std::set<std::string>& knownTypeKeys() {
    // The type keys stand both here and in the status table, so a new type has to be added to
    // both; otherwise isKnownTypeKey and statusesFor would disagree about it.
    static const std::set<std::string> keys{"task",    "goal",    "decision", "document",
                                            "profile", "meeting", "event",    "record",
                                            "note",    "log",     "incident", "expense"};
    return keys;
}

const std::map<std::string, std::set<std::string>>& validStatuses() {
    static const std::map<std::string, std::set<std::string>> statuses{
        {"task", {"open", "in-progress", "done", "cancelled"}},
        {"goal", {"not-started", "in-progress", "achieved", "missed"}},
        {"decision", {"proposed", "accepted", "rejected", "superseded"}},
        {"document", {"draft", "published", "archived"}},
        {"profile", {"active", "inactive"}},
        {"meeting", {"scheduled", "completed", "cancelled"}},
        {"event", {"upcoming", "in-progress", "completed", "cancelled"}},
        {"record", {"active", "archived"}},
        {"note", {"active", "archived"}},
        {"log", {"active", "archived"}},
        {"incident", {"open", "investigating", "resolved", "closed"}},
        {"expense", {"pending", "approved", "rejected", "paid"}},
    };
    return statuses;
}

const std::set<std::string>& validPriorities() {
    static const std::set<std::string> priorities{"critical", "high", "medium", "low", "none"};
    return priorities;
}

bool isKnownTypeKey(std::string_view text) {
    return knownTypeKeys().count(std::string(text)) > 0;
}

std::optional<std::set<std::string>> statusesFor(std::string_view typeKey) {
    auto it = validStatuses().find(std::string(typeKey));
    if (it == validStatuses().end())
        return std::nullopt;
    // Returns a copy, so the caller may change it without affecting the shared table.
    return it->second;
}

bool isValidPriority(std::string_view text) {
    return validPriorities().count(std::string(text)) > 0;
}

}  // namespace builtin

std::string sortedListing(const std::set<std::string>& texts) {
    // std::set of UTF-8 text orders bytewise, which is code-point order.
    std::string out;
    // A flag is used because an empty first text leaves the output empty: {"", "a"} must give ",
    // a", and testing the output for emptiness would lose the separator.
    bool first = true;
    for (const auto& text : texts) {
        if (!first)
            out += ", ";
        out += text;
        first = false;
    }
    return out;
}

}  // namespace tessaline::core
