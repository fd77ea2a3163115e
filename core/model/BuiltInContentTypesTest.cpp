/*
 * Checks the built-in vocabulary through its lookups and through the sorted lists made from it.
 * The listings are spelled out in full, so adding, removing or renaming a type, status or priority
 * makes a test here fail until its expected text is updated too.
 */
#include <gtest/gtest.h>

#include "core/model/BuiltInContentTypes.h"

namespace tessaline::core {
namespace {

TEST(BuiltInContentTypesTest, MembershipIsExact) {
    EXPECT_TRUE(builtin::isKnownTypeKey("task"));
    // Wrong case, a leading space and a plural must all miss, since lookups neither trim nor fold
    // their input.
    for (const char* text : {"Task", " task", "tasks", ""})
        EXPECT_FALSE(builtin::isKnownTypeKey(text)) << text;
    EXPECT_TRUE(builtin::isValidPriority("none"));
    for (const char* text : {"High", "urgent", ""})
        EXPECT_FALSE(builtin::isValidPriority(text)) << text;
    // The keys and the statuses live in separate tables, so both sizes are checked to catch a type
    // added to just one.
    EXPECT_EQ(builtin::knownTypeKeys().size(), 12U);
    EXPECT_EQ(builtin::validStatuses().size(), 12U);
}

TEST(BuiltInContentTypesTest, StatusesArePerType) {
    struct Case {
        const char* type;
        const char* status;
        bool valid;
    };
    // Pairs a status with a type that has it and one that lacks it: "done" fits a task but not a
    // goal. The later task rows try near misses in spelling and case.
    const Case cases[] = {
        {"task", "done", true},
        {"goal", "done", false},
        {"incident", "closed", true},
        {"task", "closed", false},
        {"expense", "approved", true},
        {"decision", "approved", false},
        {"task", "in_progress", false},
        {"task", "In-Progress", false},
        {"task", "", false},
        {"task", "blocked", false},
    };
    for (const auto& c : cases) {
        auto statuses = builtin::statusesFor(c.type);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(statuses.has_value());
        EXPECT_EQ(statuses->count(c.status) > 0, c.valid) << c.type << "/" << c.status;
    }
    // An unknown type gives no set at all, which differs from a known type with no matching
    // status.
    EXPECT_FALSE(builtin::statusesFor("widget").has_value());
}

TEST(BuiltInContentTypesTest, SortedListings) {
    EXPECT_EQ(sortedListing(builtin::knownTypeKeys()),
              "decision, document, event, expense, goal, incident, log, meeting, note, profile, "
              "record, task");
    EXPECT_EQ(sortedListing(builtin::validPriorities()), "critical, high, low, medium, none");
    // Every type's statuses, as messages list them.
    const std::pair<const char*, const char*> statuses[] = {
        {"task", "cancelled, done, in-progress, open"},
        {"goal", "achieved, in-progress, missed, not-started"},
        {"decision", "accepted, proposed, rejected, superseded"},
        {"document", "archived, draft, published"},
        {"profile", "active, inactive"},
        {"meeting", "cancelled, completed, scheduled"},
        {"event", "cancelled, completed, in-progress, upcoming"},
        {"record", "active, archived"},
        {"note", "active, archived"},
        {"log", "active, archived"},
        {"incident", "closed, investigating, open, resolved"},
        {"expense", "approved, paid, pending, rejected"},
    };
    // Looks each type up by its key, so a status filed under the wrong type shows up in two
    // listings.
    for (const auto& [type, listing] : statuses) {
        auto set = builtin::statusesFor(type);
        ASSERT_TRUE(set.has_value()) << type;
        EXPECT_EQ(sortedListing(*set), listing) << type;
    }
    // Code-point order puts capitals and digits before lower case; an empty
    // text still takes its place in the list.
    EXPECT_EQ(sortedListing({"b", "a", "B", "1"}), "1, B, a, b");
    // The separator goes before each text but the first, even when that first text is empty.
    EXPECT_EQ(sortedListing({"", "a"}), ", a");
    EXPECT_EQ(sortedListing({}), "");
}

}  // namespace
}  // namespace tessaline::core
