#include "platform/log/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>

#include "platform/fs/FileDescriptor.h"
#include "platform/fs/PrivateFile.h"
#include "platform/text/Utf8.h"

namespace tessaline::platform {
namespace {

// The whole line in one write(2): with O_APPEND the kernel places it at the
// end of the file in one piece, whatever other threads and processes append.
// A short write (a full disk, a full pipe) is continued, so a terminal never
// loses the tail of a line; nothing is reported, a log has nobody to tell.
void writeWhole(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

std::string terminated(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    return bytes;
}

// Says once per file, on standard error, that a file log is off and why: its
// lines would otherwise be lost without a word.
void reportFileLogOff(const std::filesystem::path& path, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(mutex);
        if (!reported.insert(path.string()).second)
            return;
    }
    writeWhole(STDERR_FILENO, terminated("The file log is off: " +
                                         escapeControlCharacters(path.string()) + " " + reason));
}

// The file opened to append a line, or -1 with `refusal` set when what stands
// at the path must not be written: a link (dangling ones included, which
// O_CREAT would otherwise follow and create), a folder, a pipe, another
// user's file or a second name of a file kept elsewhere. A failure that may
// pass (the folder does not exist yet) sets no refusal.
int openForAppend(const std::filesystem::path& path, LogFileAccess access,
                  std::optional<std::string>& refusal) {
    const mode_t mode = access == LogFileAccess::ownerOnly ? 0600 : 0666;
    // The file is opened in its folder, whose owner the check reads.
    const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : ".";
    const FileDescriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStatus {};
    if (!folder || ::fstat(folder.get(), &folderStatus) != 0)
        return -1;
    int fd;
    do {
        // Non-blocking: opening a pipe for writing would wait for a reader.
        fd = ::openat(
            folder.get(), path.filename().c_str(),
            O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP)
            refusal = "is a symbolic link";
        else if (errno == EISDIR || errno == ENXIO)
            refusal = "is not a regular file";
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return -1;
    }
    refusal = privateFileProblem(status, folderStatus);
    if (refusal) {
        ::close(fd);
        return -1;
    }
    // Checked on every open: a file made wider by another writer, or before
    // this program kept it private, is narrowed at its next line.
    if (access == LogFileAccess::ownerOnly && (status.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    return fd;
}

class FileLogSink final : public LogSink {
  public:
    FileLogSink(std::filesystem::path path, LogFileAccess access)
        : path_(std::move(path)), access_(access) {
        if (access_ == LogFileAccess::ownerOnly) {
            int fd = open();
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Opened per line: no descriptor outlives a rotation or a deletion of the
    // file, and no process holds the file for longer than one append.
    void writeLine(std::string_view line) override {
        try {
            if (off_)
                return;
            std::string bytes = terminated(line);
            int fd = open();
            if (fd < 0)
                return;
            writeWhole(fd, bytes);
            ::close(fd);
        } catch (...) {
        }
    }

  private:
    // Once refused, the file stays unwritten for the life of the sink: what
    // put a link there may put it back between two lines.
    int open() {
        std::optional<std::string> refusal;
        int fd = openForAppend(path_, access_, refusal);
        if (refusal && !off_.exchange(true))
            reportFileLogOff(path_, *refusal);
        return fd;
    }

    const std::filesystem::path path_;
    const LogFileAccess access_;
    std::atomic<bool> off_{false};
};

class DescriptorLogSink final : public LogSink {
  public:
    explicit DescriptorLogSink(int fd) : fd_(fd) {}

    void writeLine(std::string_view line) override {
        try {
            writeWhole(fd_, terminated(line));
        } catch (...) {
        }
    }

  private:
    const int fd_;
};

// The embeddings, overrides and isolates, which reorder the text shown after
// them, so a line could read otherwise than it is.
bool isBidiControl(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendEscape(std::string& out, std::string_view form, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += form;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        if (byte < 0x80) {
            if (byte == '\r')
                out += "\\r";
            else if (byte == '\n')
                out += "\\n";
            else if (byte == '\t')
                out += "\\t";
            else if (byte == '\\')
                out += "\\\\";
            else if (byte < 0x20 || byte == 0x7F)
                appendEscape(out, "\\x", byte, 2);
            else
                out.push_back(static_cast<char>(byte));
            text.remove_prefix(1);
            continue;
        }
        // A byte that begins no valid sequence is shown alone: left raw, 0x9B
        // is a control sequence introducer to a terminal that reads 8-bit
        // controls, and others join what follows into a character of their own.
        const Utf8Char character = decodeUtf8(text);
        const char32_t c = character.codepoint;
        if (character.broken)
            appendEscape(out, "\\x", byte, 2);
        else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || isBidiControl(c))
            appendEscape(out, "\\u", static_cast<unsigned>(c), 4);
        else
            out.append(text.substr(0, character.length));
        text.remove_prefix(character.length);
    }
    return out;
}

std::shared_ptr<LogSink> makeFileLogSink(std::filesystem::path path, LogFileAccess access) {
    return std::make_shared<FileLogSink>(std::move(path), access);
}

std::shared_ptr<LogSink> standardOutputLogSink() {
    static const auto sink = std::make_shared<DescriptorLogSink>(STDOUT_FILENO);
    return sink;
}

std::shared_ptr<LogSink> standardErrorLogSink() {
    static const auto sink = std::make_shared<DescriptorLogSink>(STDERR_FILENO);
    return sink;
}

void CaptureLogSink::writeLine(std::string_view line) {
    try {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    } catch (...) {
    }
}

std::vector<std::string> CaptureLogSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void CaptureLogSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

Logger::Logger(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Logger& Logger::to(std::shared_ptr<LogSink> sink, LogFormat format) {
    if (sink)
        targets_.push_back({std::move(sink), std::move(format)});
    return *this;
}

void Logger::log(std::string_view message) const {
    // Read once, so every sink stamps the message with the same time.
    std::string stamp;
    std::string escaped;
    try {
        escaped = escapeControlCharacters(message);
    } catch (...) {
        return;  // no memory for the line: it is lost, as an unwritable one is
    }
    for (const Target& target : targets_) {
        try {
            if (target.format.timeStamp && stamp.empty()) {
                Instant now = clock_ ? clock_->now() : systemClock()->now();
                stamp = formatISO8601(now, FractionDigits::none) + " ";
            }
            std::string line;
            line.reserve(stamp.size() + target.format.prefix.size() + escaped.size());
            if (target.format.timeStamp)
                line += stamp;
            line += target.format.prefix;
            line += escaped;
            target.sink->writeLine(line);
        } catch (...) {
            // A line that cannot be formatted is lost, like one that cannot be
            // written; the other sinks still get theirs.
        }
    }
}

}  // namespace tessaline::platform
