/*
 * Checks redaction against exact output: URLs with secrets in the query or fragment, and a JSON
 * body printed together with a code the caller sent.
 */
#include <gtest/gtest.h>

#include "desktop/Redaction.h"

namespace tessaline::desktop {
namespace {

TEST(Redaction, CutsSecretsInTheirPlace) {
    struct Case {
        std::string given;
        std::string printed;
    } cases[] = {
        {"tessaline://auth/callback?code=0123456789abcdef&state=x",
         "tessaline://auth/callback?code=0123456789...&state=x"},
        {"/callback?state=x&code=abc", "/callback?state=x&code=abc..."},
        {"/callback?code", "/callback?code"},
        {"/callback?cod%65=0123456789abcdef", "/callback?cod%65=0123456789..."},
        {"x://auth/callback#access_token=0123456789abcdef&refresh_token=secret-refresh&type=y",
         "x://auth/callback#access_token=0123456789...&refresh_token=...&type=y"},
        {"/callback?provider_refresh_token=abc&error=denied",
         "/callback?provider_refresh_token=...&error=denied"},
    };
    // A bare "code" without "=" has no value to cut, and "abc" is shorter than 10 characters, so
    // it stays and only gains "...".
    for (const Case& c : cases)
        EXPECT_EQ(redactedURL(c.given), c.printed) << c.given;
}

TEST(Redaction, HidesTheSecretsOfAJSONBodyWhereverTheyAppear) {
    // The refresh token is repeated under "msg", which is no secret name, to show that values are
    // hidden wherever they occur.
    std::string body =
        R"({"access_token":"abcdefghijklmnop","refresh_token":"rrrrrrrrrrrr","user":{"id_token":"iiiiiiiiiiiiiii"},"msg":"echo rrrrrrrrrrrr"})";
    std::vector<Secret> secrets = secretsInJSON(body);
    // This code is not in the JSON, so it is hidden only because it is added here.
    secrets.push_back({"sent-code-0123456789", true});
    EXPECT_EQ(
        hideSecrets(body + " sent-code-0123456789", secrets),
        R"({"access_token":"abcdefghij...","refresh_token":"...","user":{"id_token":"iiiiiiiiii..."},"msg":"echo ..."} sent-code-...)");
    EXPECT_TRUE(secretsInJSON("not json").empty());
}

}  // namespace
}  // namespace tessaline::desktop
