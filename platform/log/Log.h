#pragma once

// One log for the whole program. A Logger formats each message as one line
// and hands it to its sinks; every sink writes a whole line with a single
// write(2), so lines from several threads and processes never interleave.
// Messages carry texts from the cloud, from files and from agents: their
// control characters are shown escaped, so no message can end its line early
// and make up lines of its own, or drive the terminal it is printed on.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/Clock.h"

namespace tessaline::platform {

class LogSink {
  public:
    virtual ~LogSink() = default;
    // `line` holds no line break (a Logger escapes them); the sink adds the
    // line feed. Never throws: a line that cannot be written is lost.
    virtual void writeLine(std::string_view line) = 0;
};

// The text with every control character shown as an escape, so that it stays
// on one line, writes nothing a terminal acts on and reads as it is: "\r",
// "\n" and "\t"; other C0 controls and DEL as "\x1b"; each byte that is not
// part of valid UTF-8 as "\xff"; C1 controls, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates as
// "\u0085", "\u2028", "\u202e"; a backslash as "\\", so that an escape
// shown is always one this function made. Other UTF-8 text is kept as it is.
std::string escapeControlCharacters(std::string_view text);

enum class LogFileAccess {
    umask,      // created 0666 less the umask
    ownerOnly,  // 0600 whatever the umask, narrowed when found wider
};

// Appends to a file opened with O_APPEND, opened and closed for each line, so
// several processes share it. An owner-only file is created (or narrowed) at
// once, before any line, so no other writer of the same file that uses the
// umask creates it wider first. Only a regular file of the member's
// (platform/fs/PrivateFile: this user's, or of the owner its folder reports)
// with no other name is written: a link (never followed), a folder, a pipe or
// another user's file turns the sink off for good, said once on standard error.
std::shared_ptr<LogSink> makeFileLogSink(std::filesystem::path path,
                                         LogFileAccess access = LogFileAccess::umask);
// Descriptor 1: the program's printed lines. MCP mode points descriptor 1 at
// standard error, so these lines never reach the protocol.
std::shared_ptr<LogSink> standardOutputLogSink();
// Descriptor 2.
std::shared_ptr<LogSink> standardErrorLogSink();

// Keeps the lines in memory, for tests.
class CaptureLogSink final : public LogSink {
  public:
    void writeLine(std::string_view line) override;
    std::vector<std::string> lines() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// How a sink's lines look: "<time stamp> " when timeStamp (ISO 8601, UTC,
// whole seconds, "Z"), then prefix, then the message.
struct LogFormat {
    bool timeStamp = false;
    std::string prefix;
};

// A named logger: a list of (sink, format). Copyable and cheap to pass; a
// default-constructed logger writes nowhere.
class Logger {
  public:
    Logger() = default;
    explicit Logger(std::shared_ptr<Clock> clock);

    // Adds a destination; returns *this for chaining at construction.
    Logger& to(std::shared_ptr<LogSink> sink, LogFormat format = {});

    // Writes the message to every sink, as one line: its control characters
    // are escaped (escapeControlCharacters). Never throws.
    void log(std::string_view message) const;
    void operator()(std::string_view message) const { log(message); }

  private:
    struct Target {
        std::shared_ptr<LogSink> sink;
        LogFormat format;
    };
    std::shared_ptr<Clock> clock_;
    std::vector<Target> targets_;
};

}  // namespace tessaline::platform
