#pragma once

// One verifier and its S256 challenge, made fresh for every browser sign-in.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::desktop {

struct PKCEChallenge {
    // Fills the buffer with secure random bytes; false when it could not.
    using RandomFill = std::function<bool(std::span<unsigned char>)>;

    static constexpr std::string_view method = "S256";

    std::string codeVerifier;
    std::string codeChallenge;

    // A verifier of 32 bytes from the system's random source. Throws
    // std::system_error when the source fails: a verifier made from a buffer
    // the source did not fill would be guessable.
    static PKCEChallenge generate();
    static PKCEChallenge generate(const RandomFill& fill);

    // The pair whose challenge derives from the given verifier.
    static PKCEChallenge fromVerifier(std::string verifier);
};

// getrandom(2), retried when interrupted.
bool systemRandomFill(std::span<unsigned char> buffer);

// Base64 with "-" and "_" for "+" and "/", without padding.
std::string base64URLEncode(std::span<const unsigned char> bytes);

}  // namespace tessaline::desktop
