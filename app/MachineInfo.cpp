/*
 * Turns small system files and two system calls into what is told about the machine: a keyed hash
 * of its id, its host name and a line on its operating system. The lookups that read files go
 * through one helper that turns an unreadable file into an absent value, so they can move on to
 * the next candidate or a fallback. Nothing is cached: a call reads its source afresh.
 */
#include "app/MachineInfo.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <sstream>

#include "platform/fs/Files.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::app {
namespace {

// Fixed for the application, so the identifier is stable across runs and
// meaningless to any other program that reads the same machine id.
constexpr std::string_view kMachineKey = "tessaline-client-registration-v1";

std::string trimmed(std::string text) {
    const char* blanks = " \t\r\n";
    // Text of nothing but blanks gives an empty string, which machineIdentifier skips like an
    // unreadable file.
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Read through a close-on-exec descriptor, as every file this program opens.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    try {
        return platform::readWholeFile(path);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

// The value of one os-release assignment: quotes removed, backslash escapes
// resolved.
std::string shellValue(std::string_view raw) {
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
        char quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Within double quotes a backslash is dropped and the character after it kept as it
            // is. In single quotes it stays literal, and so does one at the very end, with nothing
            // after it to escape.
            if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size())
                ++i;
            out.push_back(raw[i]);
        }
        return out;
    }
    return std::string(raw);
}

}  // namespace

std::optional<std::string> machineIdentifier(const std::vector<std::filesystem::path>& files) {
    for (const auto& file : files) {
        auto content = readSmallFile(file);
        if (!content)
            continue;
        std::string id = trimmed(*content);
        if (id.empty())
            continue;
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        // The trimmed id is hashed, so a trailing newline does not change the result. A failing
        // hash ends the search instead of trying the next file, whose id could differ and give
        // this machine a second identifier.
        if (HMAC(EVP_sha256(), kMachineKey.data(), static_cast<int>(kMachineKey.size()),
                 reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest.data(),
                 &length) == nullptr ||
            length < 16)
            return std::nullopt;
        platform::Uuid::Bytes bytes{};
        std::copy_n(digest.begin(), bytes.size(), bytes.begin());
        return platform::Uuid(bytes).upper();
    }
    return std::nullopt;
}

std::optional<std::string> hostName() {
    // The last of the 256 bytes is never handed to the call and stays zero, so even a cut-off name
    // is terminated.
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0')
        return std::nullopt;
    return std::string(buffer.data());
}

std::string operatingSystemInfo(const std::filesystem::path& osRelease) {
    if (auto content = readSmallFile(osRelease)) {
        std::istringstream lines(*content);
        std::string line;
        while (std::getline(lines, line)) {
            constexpr std::string_view kKey = "PRETTY_NAME=";
            // Searching backwards from position 0 can match only at the start of the line. An
            // empty value does not end the loop.
            if (line.rfind(kKey, 0) == 0) {
                std::string value = shellValue(trimmed(line.substr(kKey.size())));
                if (!value.empty())
                    return "Linux " + value;
            }
        }
    }
    // Reached when the file is unreadable or names no non-empty value.
    struct utsname names {};
    if (::uname(&names) == 0)
        return std::string("Linux ") + names.release;
    return "Linux";
}

}  // namespace tessaline::app
