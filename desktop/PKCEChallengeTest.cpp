/*
 * Checks PKCE pairs in three ways: against a fixed verifier with a known challenge, over 32
 * freshly generated pairs, and with a random source that reports failure.
 */
#include <gtest/gtest.h>

#include <set>
#include <system_error>

#include "desktop/PKCEChallenge.h"

namespace tessaline::desktop {
namespace {

bool isBase64URL(const std::string& text) {
    return text.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string::npos;
}

TEST(PKCEChallenge, DerivesTheReferenceChallenge) {
    PKCEChallenge pair = PKCEChallenge::fromVerifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pair.codeChallenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    EXPECT_EQ(PKCEChallenge::method, "S256");
}

TEST(PKCEChallenge, GeneratedPairsAreFreshAndConsistent) {
    std::set<std::string> verifiers;
    for (int i = 0; i < 32; ++i) {
        PKCEChallenge pair = PKCEChallenge::generate();
        // 32 bytes encode to 44 characters, and dropping the one padding character leaves 43; a
        // SHA-256 digest is 32 bytes too.
        EXPECT_EQ(pair.codeVerifier.size(), 43u);
        EXPECT_EQ(pair.codeChallenge.size(), 43u);
        EXPECT_TRUE(isBase64URL(pair.codeVerifier)) << pair.codeVerifier;
        EXPECT_TRUE(isBase64URL(pair.codeChallenge)) << pair.codeChallenge;
        // Deriving again from the verifier shows that both halves belong together.
        EXPECT_EQ(PKCEChallenge::fromVerifier(pair.codeVerifier).codeChallenge, pair.codeChallenge);
        verifiers.insert(pair.codeVerifier);
    }
    // The set drops duplicates, so a size of 32 means that no verifier came up twice.
    EXPECT_EQ(verifiers.size(), 32u);
}

TEST(PKCEChallenge, AFailingRandomSourceMakesNoVerifier) {
    EXPECT_THROW(PKCEChallenge::generate([](std::span<unsigned char>) { return false; }),
                 std::system_error);
}

}  // namespace
}  // namespace tessaline::desktop
