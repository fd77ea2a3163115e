#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline::platform {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of the bytes of the regular file at the path. A symbolic link (not
// followed), folder, FIFO or missing entry fails; so does a read error.
std::string fileSha256Hex(const std::filesystem::path& path);

}  // namespace tessaline::platform
