/*
 * Converts identifiers between text and 16 bytes and creates them from random data or from a SHA-1
 * digest. Both creators fill the bytes first and then overwrite the version and variant bits, so
 * the order matters. Parsing reports bad text as an empty result, while a failing system or
 * library call throws.
 */
#include "platform/uuid/Uuid.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tessaline::platform {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string format(const Uuid::Bytes& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // With the length fixed and four places reserved for hyphens, exactly 32 digits remain, so the
    // index below cannot pass the 16 bytes.
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hexValue(text[i]);
        if (value < 0)
            return std::nullopt;
        // The first digit of a pair fills the high half: "a1" gives 0xA0, then 0xA0 | 0x01 = 0xA1.
        bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
        ++nibble;
    }
    return Uuid(bytes);
}

Uuid Uuid::random() {
    Bytes bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // May deliver fewer bytes than asked or be interrupted by a signal, so the loop continues
        // from what is already filled.
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

Uuid Uuid::nameBased(const Uuid& nameSpace, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Stops at the first failing step; the context is freed on either path before the throw.
    bool done =
        context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
        EVP_DigestUpdate(context, nameSpace.bytes().data(), nameSpace.bytes().size()) == 1 &&
        EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
        EVP_DigestFinal_ex(context, digest, &length) == 1 && length >= 16;
    EVP_MD_CTX_free(context);
    if (!done)
        throw std::runtime_error("SHA-1 is not available");
    Bytes bytes{};
    // SHA-1 yields 20 bytes; the last four are dropped.
    std::memcpy(bytes.data(), digest, bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::string Uuid::upper() const {
    return format(bytes_, "0123456789ABCDEF");
}
std::string Uuid::lower() const {
    return format(bytes_, "0123456789abcdef");
}

}  // namespace tessaline::platform

std::size_t std::hash<tessaline::platform::Uuid>::operator()(
    const tessaline::platform::Uuid& uuid) const noexcept {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, uuid.bytes().data(), 8);
    std::memcpy(&b, uuid.bytes().data() + 8, 8);
    // Multiplying one half first keeps equal halves from cancelling to zero, as a plain XOR would.
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
