/*
 * Pins the folder table and the rules that derive a container from an item. The first test
 * compares the table with a written-out copy and asks the small queries about known and unknown
 * types. The second runs containerFor over a list of cases, then takes an item without a creation
 * instant separately, because its result depends on the clock.
 */
#include <gtest/gtest.h>

#include "core/workspace/ContainerResolver.h"
#include "platform/time/Clock.h"
#include "testing/support/Builders.h"

namespace tessaline::core {
namespace {
using namespace testsupport;
using P = ContainerPattern;

TEST(ContainerResolver, TableInFull) {
    // A deliberate second copy: a change to the resolver's table fails here until it is repeated.
    const std::map<std::string, ContainerConfig, std::less<>> expected = {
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
    // ContainerConfig's defaulted == compares pattern, folders and fallback, so even a changed
    // order of the folders fails.
    EXPECT_EQ(ContainerResolver::containerConfigs(), expected);
    EXPECT_TRUE(ContainerResolver::isStatusBased("incident"));
    EXPECT_FALSE(ContainerResolver::isStatusBased("profile"));
    // "wiki" has no row in the table and stands for every unknown type.
    EXPECT_FALSE(ContainerResolver::isStatusBased("wiki"));
    EXPECT_EQ(ContainerResolver::containerPattern("wiki"), std::nullopt);
    EXPECT_EQ(ContainerResolver::containerPattern("note"), P::monthly);
    EXPECT_EQ(ContainerResolver::subtypeField("document"), "doc_type");
    EXPECT_EQ(ContainerResolver::subtypeField("profile"), "profile_type");
    EXPECT_EQ(ContainerResolver::subtypeField("record"), "record_type");
    // No row is needed for this: the field name is built from the key alone.
    EXPECT_EQ(ContainerResolver::subtypeField("wiki"), "wiki_type");
}

TEST(ContainerResolver, ContainerOfAnItem) {
    auto withMetadata = [](std::string type, Metadata metadata) {
        ContentItem i = item(std::move(type), "X-1");
        i.metadata = std::move(metadata);
        return i;
    };
    ContentItem lateMeeting = item("meeting", "M-1");
    // 23:30 at -05:00 is 04:30 UTC on 1 April, so the expected month is "2025-04" although the
    // local date is still in March.
    lateMeeting.createdAt = instant("2025-03-31T23:30:00-05:00");
    struct Case {
        const char* name;
        ContentItem item;
        std::string container;
    };
    // The near pairs mark the limits of the fallback: an empty status stays "" but an empty
    // subtype becomes "contacts", and "vendors" is kept though the table does not list it. For
    // "wiki" the status "done" is ignored, since without a row no pattern applies.
    const Case cases[] = {
        {"status", item("task", "T", "in-progress"), "in-progress"},
        {"no status", item("task", "T"), "open"},
        {"empty status", item("task", "T", ""), ""},
        {"status outside defaults", item("task", "T", "review"), "review"},
        {"decision fallback", item("decision", "D"), "draft"},
        {"subtype", withMetadata("profile", {{"profile_type", "partners"}}), "partners"},
        {"other subtype", withMetadata("profile", {{"profile_type", "vendors"}}), "vendors"},
        {"number subtype", withMetadata("profile", {{"profile_type", 3}}), "contacts"},
        {"empty subtype", withMetadata("profile", {{"profile_type", ""}}), "contacts"},
        {"no metadata", item("profile", "P"), "contacts"},
        {"doc_type", withMetadata("document", {{"doc_type", "guides"}}), "guides"},
        {"not document_type", withMetadata("document", {{"document_type", "guides"}}), "prds"},
        {"UTC month", lateMeeting, "2025-04"},
        {"unknown type", item("wiki", "W", "done"), "general"},
    };
    for (const Case& c : cases) {
        // Adds the case name to a failure message, as all cases share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContainerResolver::containerFor(c.item), c.container);
    }
    ContentItem undated = item("note", "N");
    // Cleared explicitly so that monthContainer gets no instant and turns to the clock.
    undated.createdAt.reset();
    EXPECT_EQ(ContainerResolver::containerFor(undated),
              platform::formatYearMonth(platform::systemClock()->now()));
}

}  // namespace
}  // namespace tessaline::core
