/*
 * Runs describeError over a table of exceptions from the HTTP, JSON, SQLite and file-system code,
 * two types defined here and two plain standard ones. Each row throws its exception for real and
 * catches it as std::exception, so the text must be found from the dynamic type alone. The
 * expected texts also show what is left out, such as SQL statements and transport codes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <system_error>

#include "platform/error/ErrorDescription.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpStatusError.h"
#include "platform/json/Json.h"
#include "platform/sqlite/DatabaseError.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;

// An error of a layer that platform/ cannot see, as the API's error is.
class RefusalError final : public HttpStatusError {
  public:
    // what() and the member text differ, so the row for this type fails if describeError falls
    // back to what() or to a text of HttpStatusError.
    RefusalError() : HttpStatusError(403, "refused: full form for the log") {}
    std::string errorDescription() const override { return "You may not do this"; }
};

// Its two bases are unrelated, so describeError gets from std::exception to DescribedError only by
// a dynamic_cast across the object.
class ShellError final : public std::logic_error, public DescribedError {
  public:
    ShellError() : std::logic_error("shell internals") {}
    std::string errorDescription() const override { return "Something the member can read"; }
};

TEST(DescribeError, EveryKindOfErrorHasItsMemberText) {
    using Kind = HttpTransportError::Kind;
    struct Case {
        // A function rather than a stored exception, since holding it as std::exception would
        // slice off the type under test.
        std::function<void()> thrower;
        std::string expected;
    };
    // The wording of these messages belongs to the platform, so the expected texts are built from
    // the same codes.
    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    const std::error_code exists = std::make_error_code(std::errc::file_exists);
    // Optional parts vanish with their punctuation: without a SQLite message the text ends at
    // "SQLite error 2067", an empty JSON path drops the quoted position, and a file-system error
    // without paths has no parentheses.
    const Case cases[] = {
        {[] { throw HttpStatusError(500, "Server error (500)"); }, "Server error (500)"},
        {[] { throw HttpStatusError(std::nullopt, "no status"); }, "no status"},
        {[] { throw RefusalError(); }, "You may not do this"},
        {[] { throw ShellError(); }, "Something the member can read"},
        {[] { throw DatabaseError(5, "database is locked", "UPDATE items SET x = ? ;"); },
         "SQLite error 5: database is locked"},
        {[] { throw DatabaseError(2067, std::nullopt, "INSERT INTO t VALUES (?)"); },
         "SQLite error 2067"},
        {[] {
             throw DecodingError(DecodingError::Kind::typeMismatch, "content[3].due_date",
                                 "Expected a date");
         },
         "Invalid data at \"content[3].due_date\": Expected a date"},
        {[] { throw DecodingError(DecodingError::Kind::dataCorrupted, "", "Not JSON"); },
         "Invalid data: Not JSON"},
        {[] { throw EncodingError("Unable to encode nan as JSON"); },
         "Unable to encode nan as JSON"},
        {[&] { throw fs::filesystem_error("cannot open", fs::path("/w/a.md"), missing); },
         "File error: " + missing.message() + " (/w/a.md)"},
        {[&] {
             throw fs::filesystem_error("cannot rename", fs::path("/w/a"), fs::path("/w/b"),
                                        exists);
         },
         "File error: " + exists.message() + " (/w/a, /w/b)"},
        {[&] { throw fs::filesystem_error("cannot walk", missing); },
         "File error: " + missing.message()},
        {[] { throw HttpTransportError(Kind::timedOut, 28, "Operation timed out after 30001 ms"); },
         "The request timed out"},
        {[] { throw HttpTransportError(Kind::cannotConnect, 7, "Failed to connect to host"); },
         "Could not connect to the server"},
        {[] { throw HttpTransportError(Kind::connectionLost, 56, "Recv failure"); },
         "The network connection was lost"},
        {[] { throw HttpTransportError(Kind::badURL, 3, "URL rejected"); },
         "The server address is not valid"},
        {[] { throw HttpTransportError(Kind::tooManyRedirects, 47, "Maximum (10)"); },
         "The server redirected too many times"},
        {[] { throw HttpTransportError(Kind::other, 35, "SSL connect error"); },
         "The server could not be reached"},
        {[] { throw std::runtime_error("plain failure"); }, "plain failure"},
        {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
    };
    for (const Case& c : cases) {
        try {
            c.thrower();
            // A thrower that returns is recorded as a failure, and the loop goes on to the
            // remaining rows.
            ADD_FAILURE() << "nothing thrown for " << c.expected;
        } catch (const std::exception& error) {
            // The status line sees only std::exception, whatever was thrown.
            EXPECT_EQ(describeError(error), c.expected) << error.what();
        }
    }
}

}  // namespace
}  // namespace tessaline::platform
