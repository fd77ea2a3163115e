/*
 * Holds the program's name and version as compile-time constants.
 */
#pragma once

namespace tessaline::app {

inline constexpr const char* kProgramName = "tessaline";
inline constexpr const char* kProgramVersion = "1.0.0";

}  // namespace tessaline::app
