#pragma once

// The application log: each message appended to "~/Tessaline/.tvx.log" behind
// its UTC time stamp, and printed behind "[TVX] ". Every line is one O_APPEND
// write, so the sync engine's lines in the same file are never overwritten.
// The file is the owner's alone (0600) from the moment the logger is made.

#include <filesystem>
#include <memory>

#include "platform/log/Log.h"

namespace tessaline::app {

std::filesystem::path appLogPath(const std::filesystem::path& workspaceRoot);

platform::Logger makeAppLogger(
    const std::filesystem::path& workspaceRoot, std::shared_ptr<platform::Clock> clock,
    std::shared_ptr<platform::LogSink> printed = platform::standardOutputLogSink());

// The shell's plain prints (construction, sign-in task): standard output
// only, no time stamp.
platform::Logger makePrintLogger(
    std::shared_ptr<platform::LogSink> printed = platform::standardOutputLogSink());

}  // namespace tessaline::app
