#include "platform/fs/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/Files.h"

namespace tessaline::platform {

namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Digest {
  public:
    Digest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    void update(std::string_view bytes) {
        if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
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
            text.push_back(digits[digest[i] >> 4]);
            text.push_back(digits[digest[i] & 0xf]);
        }
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

[[noreturn]] void throwErrno(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

[[noreturn]] void notRegular(const std::filesystem::path& path) {
    auto error =
        existsNoFollow(path) ? std::errc::invalid_argument : std::errc::no_such_file_or_directory;
    throw std::filesystem::filesystem_error("not a regular file", path,
                                            std::make_error_code(error));
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
    Digest digest;
    digest.update(bytes);
    return digest.hex();
}

// A file may be hashed up to a bound far larger than the program would hold
// in memory.
std::string fileSha256Hex(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW keeps a link
    // from handing over a file that lives elsewhere.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info {};
    if (fd.get() < 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
            throwErrno("open", path, errno);
        }
        notRegular(path);
    }
    if (::fstat(fd.get(), &info) != 0) {
        throwErrno("fstat", path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        notRegular(path);
    }
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        throw FileTooLargeError(path, maxBytes);
    }
    Digest digest;
    std::uintmax_t total = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno("read", path, errno);
        }
        if (got == 0) {
            break;
        }
        // A file can grow while it is read: the bytes read decide.
        total += static_cast<std::uintmax_t>(got);
        if (total > maxBytes) {
            throw FileTooLargeError(path, maxBytes);
        }
        digest.update(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return digest.hex();
}

}  // namespace tessaline::platform
