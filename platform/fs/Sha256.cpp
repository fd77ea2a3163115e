/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes in memory or for a regular file read
 * in pieces. Both functions drive a local Digest in the order EVP needs: initialise, update, then
 * finish once as hexadecimal text. A failing OpenSSL step throws.
 */
#include "platform/fs/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/fs/Files.h"

namespace tessaline::platform {

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Digest {
  public:
    Digest() : context_(EVP_MD_CTX_new()) {
        // If this throws, the context_ member is already built and still frees the context.
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    // Finishes the context, so it is called once per Digest, with no update after it.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
            throw std::runtime_error("SHA-256 final failed");
        }
        static const char* digits = "0123456789abcdef";
        std::string text;
        text.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            // The high half comes first: byte 0x3f gives '3' (0x3f >> 4) and then 'f' (0x3f &
            // 0xf).
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 0xf]);
        }
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    Digest digest;
    digest.update(bytes);
    return digest.hex();
}

std::string fileSha256Hex(const std::filesystem::path& path, std::size_t maxBytes) {
    Digest digest;
    if (!readRegularFileInPiecesUpToAt(AT_FDCWD, path.c_str(), maxBytes,
                                       [&](std::string_view piece) { digest.update(piece); })) {
        // Tells a missing entry apart from one of the wrong kind, such as a folder.
        auto error = existsNoFollow(path) ? std::errc::invalid_argument
                                          : std::errc::no_such_file_or_directory;
        throw std::filesystem::filesystem_error("not a regular file", path,
                                                std::make_error_code(error));
    }
    return digest.hex();
}

}  // namespace tessaline::platform
