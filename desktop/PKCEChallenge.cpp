/*
 * Makes the verifier and challenge pair for a PKCE sign-in. Random bytes come from the kernel and
 * are encoded as the verifier; the SHA-256 digest of that verifier text is then encoded the same
 * way as the challenge. The random source can be passed in, so a test can make it fail.
 */
#include "desktop/PKCEChallenge.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tessaline::desktop {

bool systemRandomFill(std::span<unsigned char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

std::string base64URLEncode(std::span<const unsigned char> bytes) {
    // Four characters for every three bytes begun: 32 bytes give 4 * 11 = 44. EVP_EncodeBlock also
    // writes a NUL after them, which lands on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                 static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

PKCEChallenge PKCEChallenge::generate() {
    return generate(systemRandomFill);
}

PKCEChallenge PKCEChallenge::generate(const RandomFill& fill) {
    std::array<unsigned char, 32> random{};
    // EIO stands in when errno is 0, since an error code of 0 would read as success.
    if (!fill(random))
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "The system random source failed");
    return fromVerifier(base64URLEncode(random));
}

PKCEChallenge PKCEChallenge::fromVerifier(std::string verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    std::string challenge = base64URLEncode(digest);
    return {std::move(verifier), std::move(challenge)};
}

}  // namespace tessaline::desktop
