#include <gtest/gtest.h>

#include "core/model/BuiltInContentTypes.h"

namespace tessaline::core {
namespace {

TEST(BuiltInContentTypesTest, MembershipIsExact) {
    EXPECT_TRUE(builtin::isKnownTypeKey("task"));
    for (const char* text : {"Task", " task", "tasks", ""})
        EXPECT_FALSE(builtin::isKnownTypeKey(text)) << text;
    EXPECT_TRUE(builtin::isValidPriority("none"));
    for (const char* text : {"High", "urgent", ""})
        EXPECT_FALSE(builtin::isValidPriority(text)) << text;
    EXPECT_EQ(builtin::knownTypeKeys().size(), 12U);
    EXPECT_EQ(builtin::validStatuses().size(), 12U);
}

TEST(BuiltInContentTypesTest, StatusesArePerType) {
    struct Case {
        const char* type;
        const char* status;
        bool valid;
    };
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
        ASSERT_TRUE(statuses.has_value());
        EXPECT_EQ(statuses->count(c.status) > 0, c.valid) << c.type << "/" << c.status;
    }
    EXPECT_FALSE(builtin::statusesFor("widget").has_value());
}

TEST(BuiltInContentTypesTest, SortedListings) {
    EXPECT_EQ(sortedListing(builtin::knownTypeKeys()),
              "decision, document, event, expense, goal, incident, log, meeting, note, profile, "
              "record, task");
    EXPECT_EQ(sortedListing(builtin::validPriorities()), "critical, high, low, medium, none");
    EXPECT_EQ(sortedListing(*builtin::statusesFor("task")), "cancelled, done, in-progress, open");
    EXPECT_EQ(sortedListing(*builtin::statusesFor("goal")),
              "achieved, in-progress, missed, not-started");
}

}  // namespace
}  // namespace tessaline::core
