/*
 * Pins down the texts and statuses of APIError and the way APIClient::mapError picks a kind from a
 * status and a body. The first test builds errors through the factories and reads them through
 * each base type that other layers may hold. The second feeds raw bodies to the client and checks
 * kind, text and status together. Both run over tables, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include "api/APIClient.h"
#include "api/APIError.h"
#include "platform/error/ErrorDescription.h"

namespace tessaline::api {
namespace {

using Kind = APIError::Kind;

TEST(APIError, DescriptionsAreTheMemberFacingTexts) {
    // The rows include the edges: an empty message still leaves the colon and space, code 0 is
    // printed but yields no status, and the batch text counts the errors whatever their fields
    // hold.
    struct Case {
        APIError error;
        const char* text;
        std::optional<int> status;
    } cases[] = {
        {APIError::httpError(500, "boom", std::nullopt), "Server error (500): boom", 500},
        {APIError::httpError(403, "", std::nullopt), "Server error (403): ", 403},
        {APIError::httpError(502, std::nullopt, "body"), "Server error (502)", 502},
        {APIError::httpError(0, std::nullopt, std::nullopt), "Server error (0)", std::nullopt},
        {APIError::protocolMismatch("2.0"), "Update required \u2014 server needs v2.0", 426},
        {APIError::versionConflict(7, "Item changed"), "Item changed", 409},
        {APIError::versionConflict(std::nullopt, std::nullopt),
         "Sync conflict \u2014 data was modified elsewhere", 409},
        {APIError::batchPartialFailure({{0, "A", "e", {}}, {1, {}, "e", {}}, {2, {}, "e", "m"}}),
         "3 item(s) failed to sync", std::nullopt},
        {APIError::invalidResponse(), "Invalid server response", std::nullopt},
        {APIError::unauthorized(), "Authentication expired \u2014 please sign in again", 401},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
        // Seen as the layers below the API see it: a status error, or any exception.
        const platform::HttpStatusError& statusError = c.error;
        // Comparing two optionals also checks absence, so a status that turned up for
        // invalidResponse would fail here.
        EXPECT_EQ(statusError.status(), c.status) << c.text;
        EXPECT_EQ(statusError.errorDescription(), c.text);
        EXPECT_EQ(platform::describeError(c.error), c.text);
        try {
            // The handler catches by reference, so the APIError is not sliced and describeError
            // can still reach its text through the base type.
            throw c.error;
        } catch (const std::runtime_error& caught) {
            EXPECT_EQ(platform::describeError(caught), c.text);
        }
    }
}

TEST(APIError, MapErrorReadsTheErrorBody) {
    APIClient client("http://127.0.0.1:9/functions/v1");
    // A 409 or 426 gets its own kind only if the body supports it: a 409 needs a decodable object,
    // a 426 needs required_version. For httpError, message wins over error. One field of the wrong
    // type spoils the whole body, so the row with current_version as a string loses its message
    // "x" too.
    struct Case {
        int status;
        const char* body;
        Kind kind;
        const char* description;
    } cases[] = {
        {409, R"({"message":"Edited elsewhere","current_version":7})", Kind::versionConflict,
         "Edited elsewhere"},
        {409, R"({"error":"conflict"})", Kind::versionConflict,
         "Sync conflict \u2014 data was modified elsewhere"},
        {409, "", Kind::httpError, "Server error (409)"},
        {409, "<html>", Kind::httpError, "Server error (409)"},
        {426, R"({"required_version":"2.0"})", Kind::protocolMismatch,
         "Update required \u2014 server needs v2.0"},
        {426, R"({"error":"upgrade"})", Kind::httpError, "Server error (426): upgrade"},
        {500, R"({"error":"internal","message":"db down"})", Kind::httpError,
         "Server error (500): db down"},
        {500, R"({"error":"internal"})", Kind::httpError, "Server error (500): internal"},
        {500, R"({})", Kind::httpError, "Server error (500)"},
        {500, R"({"current_version":"7","message":"x"})", Kind::httpError, "Server error (500)"},
        {500, R"([1,2])", Kind::httpError, "Server error (500)"},
        {400, R"({"message":"bad","current_content":{"a":[1,null]}})", Kind::httpError,
         "Server error (400): bad"},
        {302, "", Kind::httpError, "Server error (302)"},
    };
    for (const Case& c : cases) {
        APIError error = client.mapError(c.body, c.status);
        EXPECT_EQ(error.kind(), c.kind) << c.status << " " << c.body;
        EXPECT_EQ(error.errorDescription(), c.description) << c.status << " " << c.body;
        EXPECT_EQ(error.status(), c.status) << c.status << " " << c.body;
        // The raw body is kept for httpError even when it could not be decoded, as with "<html>"
        // or an empty reply.
        if (error.kind() == Kind::httpError) {
            EXPECT_EQ(error.statusCode(), c.status);
            EXPECT_EQ(error.body(), c.body);
        }
    }
    // The table compares texts, which do not show the version of a conflict, so the parsed values
    // are checked separately.
    APIError conflict = client.mapError(R"({"message":"m","current_version":7})", 409);
    EXPECT_EQ(conflict.currentVersion(), 7);
    EXPECT_EQ(client.mapError(R"({"required_version":"2.0"})", 426).required(), "2.0");
}

}  // namespace
}  // namespace tessaline::api
