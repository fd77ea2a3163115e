// Members, client registration, the my-orgs reply types and search.
#include <gtest/gtest.h>

#include <chrono>

#include "api/MembersAPI.h"
#include "api/RegistrationAPI.h"
#include "api/SearchAPI.h"
#include "testing/support/APITesting.h"

namespace tessaline::api {
namespace {

using platform::Json;
using testsupport::CannedReply;

// One id in both cases, to show that ids are parsed in lower case and sent in upper case.
const char* const kOrgLower = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kOrgUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A complete member record in which only the username varies, so tests can tell entries apart by
// it.
Json memberJson(const std::string& username) {
    return {{"id", "11111111-2222-4333-8444-555555555555"},
            {"user_id", "u-1"},
            {"username", username},
            {"role", "member"},
            {"is_active", true},
            {"spaces",
             Json::array(
                 {{{"space_type", "unit"}, {"space_name", "Growth"}, {"permission", "write"}}})}};
}

TEST_F(APITest, ListMembersSendsTheOrgAndKeepsTheOrder) {
    MembersAPI api(client);
    cloud.setTeamMembers({core::TeamMember::fromJson(memberJson("ada")),
                          core::TeamMember::fromJson(memberJson("bob"))});
    auto members = api.listMembers(cloud.organization().id);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].username, "ada");
    EXPECT_EQ(members[1].username, "bob");
    // The organisation travels in the query string, since this is a GET with no body.
    EXPECT_EQ(only("members").rawQuery, "org_id=" + cloud.organization().id.upper());

    auto org = *platform::Uuid::parse(kOrgLower);
    // An unknown extra key is ignored, but a missing or null members list fails, and so does a
    // list in which just one entry is incomplete.
    struct Case {
        int status;
        Json body;
        std::optional<std::size_t> count;  // absent: decoding fails
    } cases[] = {
        {200, {{"members", Json::array()}, {"extra", 1}}, 0},
        {200, Json::object(), std::nullopt},
        {200, {{"members", nullptr}}, std::nullopt},
        {200, {{"members", Json::array({memberJson("a"), {{"id", "x"}}})}}, std::nullopt},
    };
    for (const Case& c : cases) {
        cloud.script("members", CannedReply::json(c.status, c.body));
        try {
            // A size never equals an empty optional, so this line also fails when a reply that
            // should be rejected decodes.
            EXPECT_EQ(api.listMembers(org).size(), c.count) << c.body;
        } catch (const platform::DecodingError&) {
            EXPECT_FALSE(c.count) << c.body;
        }
    }
    // A 204 is a success status, but there is no body to decode, so the error is a DecodingError
    // and not an APIError.
    cloud.script("members", CannedReply::text(204, ""));
    EXPECT_THROW(api.listMembers(org), platform::DecodingError);
    // The text in the error key is added to the description. The plain-text 500 below has no such
    // key, so only the status is shown.
    cloud.script("members", CannedReply::json(403, {{"error", "forbidden"}}));
    EXPECT_EQ(expectAPIError([&] { api.listMembers(org); }).errorDescription(),
              "Server error (403): forbidden");
    cloud.script("members", CannedReply::text(500, "oops"));
    EXPECT_EQ(expectAPIError([&] { api.listMembers(org); }).errorDescription(),
              "Server error (500)");
    EXPECT_EQ(cloud.requests("members").back().rawQuery, std::string("org_id=") + kOrgUpper);
}

TEST_F(APITest, RegisterSendsProtocolOneAndLeavesOutAbsentOsInfo) {
    RegistrationAPI api(client);
    auto org = cloud.organization().id;
    // The same machine registers twice, first without and then with os_info. The second call must
    // return the same record id with the newer client version, so registering again updates rather
    // than duplicates.
    ClientRegistration first = api.register_(org, "machine-1", "1.2.3", std::nullopt);
    ClientRegistration again = api.register_(org, "machine-1", "1.2.4", "Debian 12");

    auto sent = cloud.requests("register-client");
    ASSERT_EQ(sent.size(), 2u);
    // Comparing the whole body proves that os_info is left out when absent, not sent as null, and
    // that the protocol version is filled in without the caller giving it.
    EXPECT_EQ(sent[0].body, R"({"client_version":"1.2.3","machine_id":"machine-1","org_id":")" +
                                org.upper() + R"(","protocol_version":"1.0"})");
    EXPECT_EQ(sent[1].json()["os_info"], "Debian 12");
    EXPECT_EQ(first.id, again.id);
    EXPECT_EQ(first.orgId, org);
    EXPECT_EQ(again.clientVersion, "1.2.4");
    EXPECT_TRUE(first.isActive);
    EXPECT_TRUE(first.createdAt);
}

TEST_F(APITest, RegistrationRepliesDecodeWithTheReplyDateRule) {
    using namespace std::chrono;
    RegistrationAPI api(client);
    auto org = *platform::Uuid::parse(kOrgLower);
    // A valid record without created_at, the one optional key. The cases below copy it and change
    // one key each.
    Json record{{"id", "11111111-2222-4333-8444-555555555555"},
                {"org_id", kOrgLower},
                {"user_id", "22222222-2222-4333-8444-555555555555"},
                {"machine_id", "m"},
                {"client_version", "1"},
                {"protocol_version", "1.0"},
                {"is_active", true}};

    // The parameter hides the fixture's client inside the lambda, which does no harm because api
    // holds its own pointer. The record is wrapped under a client key, as the reply type requires.
    auto registered = [&](const Json& client, int status = 200) {
        cloud.script("register-client", CannedReply::json(status, {{"client", client}}));
        return api.register_(org, "m", "1", std::nullopt);
    };
    // A 201 is accepted like a 200, and a missing date is no error.
    EXPECT_FALSE(registered(record, 201).createdAt);
    Json withNull = record;
    withNull["created_at"] = nullptr;
    EXPECT_FALSE(registered(withNull).createdAt);
    Json withDay = record;
    // A date without a time is accepted and read as midnight UTC of that day.
    withDay["created_at"] = "2024-05-01";
    EXPECT_EQ(registered(withDay).createdAt, sys_days(year(2024) / 5 / 1));

    Json soon = record;
    soon["created_at"] = "soon";
    try {
        // A date that is present but unreadable must throw rather than count as absent. The
        // failure line below is reached only if it does not.
        registered(soon);
        ADD_FAILURE() << "decoded";
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.description(), "Cannot parse date: soon");
        // The path includes the enclosing key, so the message points to the exact place in the
        // nested reply.
        EXPECT_EQ(error.path(), "client.created_at");
    }
    Json inactive = record;
    // The flag has no default: a record without it is rejected, not taken as inactive.
    inactive.erase("is_active");
    EXPECT_THROW(registered(inactive), platform::DecodingError);
    Json badUser = record;
    badUser["user_id"] = "someone";
    EXPECT_THROW(registered(badUser), platform::DecodingError);
    cloud.script("register-client", CannedReply::json(200, record));  // no "client" wrapper
    EXPECT_THROW(api.register_(org, "m", "1", std::nullopt), platform::DecodingError);

    // A 426 becomes a protocolMismatch, and the description is built from required_version, so 2.0
    // is shown as v2.0.
    cloud.script("register-client", CannedReply::json(426, {{"required_version", "2.0"}}));
    APIError mismatch = expectAPIError([&] { api.register_(org, "m", "1", std::nullopt); });
    EXPECT_EQ(mismatch.kind(), APIError::Kind::protocolMismatch);
    EXPECT_EQ(mismatch.errorDescription(), "Update required \u2014 server needs v2.0");
    // The kind follows from the 409 status alone, even though registration sends no expected
    // version.
    cloud.script("register-client", CannedReply::json(409, {{"error", "dup"}}));
    EXPECT_EQ(expectAPIError([&] { api.register_(org, "m", "1", std::nullopt); }).kind(),
              APIError::Kind::versionConflict);
}

TEST_F(APITest, MyOrgsRepliesDecode) {
    cloud.addSpace("unit", "Growth");
    // No API class wraps this endpoint here, so the test runs the steps itself: fetch, check the
    // status, then decode.
    platform::HttpResponse response = client->get("my-orgs");
    client->validate(response);
    MyOrgsResponse reply = client->decodeReply<MyOrgsResponse>(response);
    ASSERT_EQ(reply.orgs.size(), 1u);
    EXPECT_EQ(reply.orgs[0].id(), cloud.organization().id);
    // An empty optional does not equal false, so this also proves that the reply carried
    // has_client.
    EXPECT_EQ(reply.orgs[0].hasClient, false);

    // Parses text directly, with no HTTP involved, to test the decoding rules alone.
    auto decode = [](const char* text) {
        return MyOrgsResponse::decode(platform::ObjectReader(platform::parseJson(text)));
    };
    MyOrgsResponse minimal = decode(
        R"({"orgs":[{"org_id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"A","slug":"a","role":"admin"}]})");
    // These two test for absence: the keys were not in the text, so the optionals hold nothing.
    EXPECT_FALSE(minimal.orgs[0].onboardingComplete);
    EXPECT_FALSE(minimal.orgs[0].hasClient);
    // Written back, the two absent flags stay out instead of turning into false or null, and the
    // id comes out in upper case.
    EXPECT_EQ(
        minimal.toJson(),
        platform::parseJson(
            R"({"orgs":[{"org_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"A","slug":"a","role":"admin"}]})"));
    EXPECT_TRUE(decode(R"({"orgs":[]})").orgs.empty());
    EXPECT_THROW(decode(R"({})"), platform::DecodingError);
}

// The order is fixed: org_id, q, limit, offset, then type_key, space_type and space_id where
// given.
TEST_F(APITest, SearchQueryHoldsTheGivenFiltersInOrder) {
    SearchAPI api(client);
    auto org = *platform::Uuid::parse(kOrgLower);
    auto space = *platform::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    struct Case {
        std::string query;
        // Absent and empty differ here: nullopt drops the filter, while an empty type_key is sent
        // as "type_key=".
        std::optional<std::string> typeKey, spaceType;
        std::optional<platform::Uuid> spaceId;
        // Neither number is clamped on the client: a limit of 0 and an offset of -5 go out as
        // given.
        std::int64_t limit, offset;
        std::string expected;
    } cases[] = {
        {"plan", {}, {}, {}, 20, 0, "q=plan&limit=20&offset=0"},
        {"", {}, "unit", {}, 0, -5, "q=&limit=0&offset=-5&space_type=unit"},
        {"a b&c", "", {}, {}, 1, 2, "q=a%20b%26c&limit=1&offset=2&type_key="},
        {"x", "task", "unit", space, 5, 5,
         "q=x&limit=5&offset=5&type_key=task&space_type=unit&space_id=AAAAAAAA-BBBB-4CCC-8DDD-"
         "EEEEEEEEEEEE"},
    };
    for (const Case& c : cases) {
        cloud.script("search", CannedReply::json(200, {{"results", Json::array()}, {"total", 0}}));
        SearchResponse reply =
            api.search(org, c.query, c.typeKey, c.spaceType, c.spaceId, c.limit, c.offset);
        EXPECT_TRUE(reply.results.empty());
        EXPECT_EQ(reply.total, 0);
        // In "a b&c" the space becomes %20 and the ampersand %26; a raw ampersand would start a
        // new parameter.
        EXPECT_EQ(cloud.requests("search").back().rawQuery,
                  std::string("org_id=") + kOrgUpper + "&" + c.expected);
    }
}

TEST_F(APITest, SearchRepliesDecodeWhole) {
    SearchAPI api(client);
    core::Space unit = cloud.addSpace("unit", "Growth");
    cloud.createItem(unit, "task", "Launch plan", "todo");
    cloud.createItem(unit, "goal", "Other");
    // The cloud matches without regard to case, so PLAN finds "Launch plan" and leaves out the
    // other item.
    SearchResponse found = api.search(cloud.organization().id, "PLAN", std::nullopt, std::nullopt,
                                      unit.spaceId, 10, 0);
    ASSERT_EQ(found.results.size(), 1u);
    EXPECT_EQ(found.results[0].title, "Launch plan");
    EXPECT_EQ(found.results[0].status, "todo");
    EXPECT_EQ(found.total, 1);

    // Builds a hit with just the required keys, then merges in extra, which can add a key or
    // overwrite one with a bad value.
    auto hit = [](Json extra) {
        Json match{{"id", "11111111-2222-4333-8444-555555555555"},
                   {"content_id", "TSK-1"},
                   {"title", "T"},
                   {"type_key", "task"},
                   {"space_type", "unit"},
                   {"space_id", kOrgLower}};
        match.update(extra);
        return match;
    };
    // The first hit gives rank as the integer 3, which must read as 3.0. The second lacks the
    // optional keys, and a null total counts as absent.
    cloud.script(
        "search",
        CannedReply::json(200, {{"results", Json::array({hit({{"rank", 3}}), hit(Json::object())})},
                                {"total", nullptr}}));
    SearchResponse page = api.search(cloud.organization().id, "", {}, {}, {}, 2, 0);
    ASSERT_EQ(page.results.size(), 2u);
    EXPECT_EQ(page.results[0].rank, 3.0);
    EXPECT_FALSE(page.results[1].rank);
    EXPECT_FALSE(page.results[1].status);
    EXPECT_FALSE(page.results[1].headline);
    EXPECT_FALSE(page.total);

    // Three ways to fail: no results key, a rank that is text, and a space_id that is no UUID. The
    // bad hit rejects the whole page.
    for (const Json& bad :
         {Json{{"total", 1}}, Json{{"results", Json::array({hit({{"rank", "high"}})})}},
          Json{{"results", Json::array({hit({{"space_id", "nope"}})})}}}) {
        cloud.script("search", CannedReply::json(200, bad));
        EXPECT_THROW(api.search(cloud.organization().id, "", {}, {}, {}, 2, 0),
                     platform::DecodingError)
            << bad;
    }
    // With no error key in the body, the message key supplies the text of the description.
    cloud.script("search", CannedReply::json(400, {{"message", "q too long"}}));
    EXPECT_EQ(expectAPIError([&] {
                  api.search(cloud.organization().id, "", {}, {}, {}, 2, 0);
              }).errorDescription(),
              "Server error (400): q too long");
}

}  // namespace
}  // namespace tessaline::api
