#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline::platform {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of the bytes of the regular file at the path, which holds at most
// maxBytes (FileTooLargeError when it holds more); the bytes stream through,
// never held whole. A symbolic link (not followed), folder, FIFO or missing
// entry fails; so does a read error.
std::string fileSha256Hex(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace tessaline::platform
