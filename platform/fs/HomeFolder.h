#pragma once

#include <filesystem>

namespace tessaline::platform {

// The member's home folder, always absolute: HOME when it holds an absolute
// path, else the password database's entry of this user; empty when neither
// names one (a relative HOME would name a folder below wherever the program
// was started).
std::filesystem::path homeFolder();

}  // namespace tessaline::platform
