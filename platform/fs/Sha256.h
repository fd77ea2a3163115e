#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaline::platform {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's bytes. Fails as readWholeFile does.
std::string fileSha256Hex(const std::filesystem::path& path);

}  // namespace tessaline::platform
