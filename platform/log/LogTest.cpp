#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "platform/log/Log.h"
#include "testing/main/TempDir.h"
#include "testing/support/FileOwnerTesting.h"

namespace tessaline::platform {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::readFile;
using testsupport::TempDir;

class FixedClock final : public Clock {
  public:
    explicit FixedClock(Instant at) : at_(at) {}
    Instant now() const override { return at_; }

  private:
    Instant at_;
};

// A line that tells its writer and number apart and is long enough (some far
// beyond a pipe's atomic size) that a torn write would show.
std::string lineOf(int writer, int number) {
    std::size_t length = static_cast<std::size_t>((number * 997) % 9000);
    return std::to_string(writer) + ":" + std::to_string(number) + ":" +
           std::string(length, static_cast<char>('a' + (writer + number) % 26));
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
}

// Every line written is in the file once, whole, and each writer's lines are
// in the order it wrote them.
void expectAllLinesIntact(const fs::path& file, int writers, int perWriter) {
    std::map<int, int> nextOf;
    std::size_t count = 0;
    for (const std::string& line : splitLines(readFile(file))) {
        int writer = std::stoi(line);
        int number = std::stoi(line.substr(line.find(':') + 1));
        ASSERT_EQ(line, lineOf(writer, number)) << "torn or interleaved line";
        EXPECT_EQ(number, nextOf[writer]++) << "writer " << writer;
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(writers * perWriter));
}

TEST(LogFile, LinesFromManyThreadsArriveWhole) {
    TempDir dir;
    fs::path file = dir / "shared.log";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Half the threads share one logger, the others each have their own sink.
    Logger shared = Logger().to(makeFileLogSink(file));
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kThreads; ++writer) {
        threads.emplace_back([&, writer] {
            Logger own = Logger().to(makeFileLogSink(file));
            const Logger& logger = writer % 2 == 0 ? shared : own;
            for (int number = 0; number < kLines; ++number)
                logger(lineOf(writer, number));
        });
    }
    for (auto& thread : threads)
        thread.join();
    expectAllLinesIntact(file, kThreads, kLines);
}

TEST(LogFile, LinesFromManyProcessesArriveWhole) {
    TempDir dir;
    fs::path file = dir / "shared.log";
    constexpr int kChildren = 4;
    constexpr int kLines = 200;
    std::vector<pid_t> children;
    for (int writer = 1; writer <= kChildren; ++writer) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Logger logger = Logger().to(makeFileLogSink(file));
            for (int number = 0; number < kLines; ++number)
                logger(lineOf(writer, number));
            ::_exit(0);
        }
        children.push_back(child);
    }
    Logger logger = Logger().to(makeFileLogSink(file));
    for (int number = 0; number < kLines; ++number)
        logger(lineOf(0, number));
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expectAllLinesIntact(file, kChildren + 1, kLines);
}

TEST(LogFile, AppendsToExistingFileAndCreatesMissingOneWithUmask) {
    TempDir dir;
    fs::path existing = dir / "existing.log";
    testsupport::writeFile(existing, "earlier\n");
    Logger().to(makeFileLogSink(existing))("later");
    EXPECT_EQ(readFile(existing), "earlier\nlater\n");

    mode_t previous = ::umask(027);
    Logger().to(makeFileLogSink(dir / "new.log"))("first");
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat((dir / "new.log").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(readFile(dir / "new.log"), "first\n");
}

mode_t modeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

// Under the usual umask 022: the mode a file has once the sink is made, and
// once it has written a line.
TEST(LogFile, AnOwnerOnlyFileIs0600WhateverTheUmaskOrTheModeItHad) {
    struct Case {
        const char* name;
        LogFileAccess access;
        std::optional<mode_t> existing;
        std::optional<mode_t> afterMaking;
        mode_t afterLine;
    };
    const Case cases[] = {
        {"fresh owner-only", LogFileAccess::ownerOnly, std::nullopt, 0600, 0600},
        {"owner-only found 0644", LogFileAccess::ownerOnly, 0644, 0600, 0600},
        {"owner-only found 0666", LogFileAccess::ownerOnly, 0666, 0600, 0600},
        {"owner-only found 0400", LogFileAccess::ownerOnly, 0400, 0400, 0400},
        {"fresh with the umask", LogFileAccess::umask, std::nullopt, std::nullopt, 0644},
        {"found 0664 with the umask", LogFileAccess::umask, 0664, 0664, 0664},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "private.log";
        if (c.existing) {
            testsupport::writeFile(file, "earlier\n");
            ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
        }
        const mode_t previous = ::umask(022);
        Logger logger = Logger().to(makeFileLogSink(file, c.access));
        if (c.afterMaking)
            EXPECT_EQ(modeOf(file), *c.afterMaking);
        else
            EXPECT_FALSE(fs::exists(file));
        // Another writer of the same file that follows the umask.
        Logger().to(makeFileLogSink(file))("other");
        logger("line");
        ::umask(previous);
        EXPECT_EQ(modeOf(file), c.afterLine);
    }
}

// Descriptor 2 into a file while the object lives.
class StandardErrorCapture {
  public:
    explicit StandardErrorCapture(const fs::path& file)
        : file_(file), saved_(::dup(STDERR_FILENO)) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string text() {
        restore();
        return readFile(file_);
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    fs::path file_;
    int saved_;
};

// Whatever stands at a private log's place that is not a regular file of this
// user's own is left as it is, and so is what it leads to: a link to the
// member's shell start-up file must not get lines (a title that is a command)
// appended, nor be narrowed; a dangling link must not create its target. The
// log says so once on standard error and goes on without its file.
TEST(LogFile, WritesNoFileButARegularOneOfTheUsersOwn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& log, const fs::path& outside)> place;
        const char* reason;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"link to a file outside",
         [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); },
         "is a symbolic link"},
        {"dangling link",
         [](const fs::path& log, const fs::path& outside) {
             fs::create_symlink(outside.parent_path() / "absent", log);
         },
         "is a symbolic link"},
        {"hard link to a file outside",
         [](const fs::path& log, const fs::path& outside) { fs::create_hard_link(outside, log); },
         "has another name (a hard link)"},
        {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); },
         "is not a regular file"},
        {"pipe",
         [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "is not a regular file"},
        {"another user's file",
         [](const fs::path& log, const fs::path&) {
             testsupport::writeFile(log, "theirs\n");
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         "belongs to another user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0)
            continue;  // only root can give a file away
        TempDir dir;
        const fs::path log = dir / "Tessaline" / ".tvx.log";
        const fs::path outside = dir / ".bashrc";
        fs::create_directories(log.parent_path());
        testsupport::writeFile(outside, "export PATH\n");
        ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
        c.place(log, outside);
        const auto before = fs::symlink_status(log).type();

        StandardErrorCapture errors(dir / "stderr");
        auto capture = std::make_shared<CaptureLogSink>();
        // The program's two writers of the file, as the tray and its engine.
        Logger app = Logger().to(makeFileLogSink(log, LogFileAccess::ownerOnly)).to(capture);
        Logger engine = Logger().to(makeFileLogSink(log, LogFileAccess::ownerOnly));
        app("$(touch ~/owned) #");
        engine("$(touch ~/owned) #");
        app("still logged");
        EXPECT_EQ(errors.text(), "The file log is off: " + log.string() + " " + c.reason + "\n");

        EXPECT_THAT(capture->lines(), ElementsAre("$(touch ~/owned) #", "still logged"));
        EXPECT_EQ(readFile(outside), "export PATH\n");
        EXPECT_EQ(modeOf(outside), 0644u);
        EXPECT_FALSE(fs::exists(dir / "absent"));
        EXPECT_EQ(fs::symlink_status(log).type(), before);
        if (fs::is_regular_file(fs::symlink_status(log))) {
            EXPECT_EQ(readFile(log).find("owned"), std::string::npos);
        }
    }
}

// On a file system that reports every entry under one owner of its own (a
// share that maps user ids, a mount with another uid=), the log's folder and
// file report that owner: the log is written all the same, the file it finds
// there narrowed as ever, and nothing is said.
TEST(LogFile, WritesAFileOfTheOwnerItsFolderReports) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file as another user";
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "found there" : "made fresh");
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const fs::path log = dir / "Tessaline" / ".tvx.log";
        fs::create_directories(log.parent_path());
        ASSERT_EQ(::chown(log.parent_path().c_str(), testsupport::kMappedOwner, 0), 0);
        if (existing) {
            testsupport::writeFile(log, "earlier\n");
            ASSERT_EQ(::chown(log.c_str(), testsupport::kMappedOwner, 0), 0);
            ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
        }
        StandardErrorCapture errors(dir / "stderr");
        {
            testsupport::FilesMadeAs madeAs(testsupport::kMappedOwner);
            Logger app = Logger().to(makeFileLogSink(log, LogFileAccess::ownerOnly));
            app("first");
            app("second");
        }
        EXPECT_EQ(errors.text(), "");
        EXPECT_EQ(readFile(log), std::string(existing ? "earlier\n" : "") + "first\nsecond\n");
        EXPECT_EQ(modeOf(log), 0600u);
    }
}

TEST(LogFile, UnwritableFileLosesTheLineWithoutThrowing) {
    TempDir dir;
    fs::create_directories(dir / "a folder");
    auto capture = std::make_shared<CaptureLogSink>();
    Logger logger = Logger()
                        .to(makeFileLogSink(dir / "missing" / "folder.log"))
                        .to(makeFileLogSink(dir / "a folder"))
                        .to(makeFileLogSink(""))
                        .to(capture);
    EXPECT_NO_THROW(logger("still logged"));
    EXPECT_THAT(capture->lines(), ElementsAre("still logged"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LogFormat, StampPrefixAndMessage) {
    using namespace std::chrono;
    // A time with a fraction: the stamp shows whole seconds, never rounded up.
    Instant at = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 999ms;
    struct Case {
        LogFormat format;
        std::string message;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "plain", "plain"},
        {{}, "", ""},
        {{.prefix = "[APIClient] "}, "401 received", "[APIClient] 401 received"},
        {{.prefix = "[TVX] "}, "", "[TVX] "},
        {{.timeStamp = true}, "started", "2024-01-02T03:04:05Z started"},
        {{.timeStamp = true}, "", "2024-01-02T03:04:05Z "},
        {{.timeStamp = true, .prefix = "[SyncEngine] "},
         "two\nlines\r\n",
         "2024-01-02T03:04:05Z [SyncEngine] two\\nlines\\r\\n"},
        {{.prefix = "[x] "}, std::string("nul\0byte", 8), "[x] nul\\x00byte"},
    };
    for (const Case& c : cases) {
        auto capture = std::make_shared<CaptureLogSink>();
        Logger(std::make_shared<FixedClock>(at)).to(capture, c.format)(c.message);
        EXPECT_THAT(capture->lines(), ElementsAre(c.expected)) << c.message;
    }
}

TEST(LogFormat, EachSinkGetsTheMessageInItsOwnFormat) {
    TempDir dir;
    Instant at = std::chrono::sys_days{std::chrono::year{2030} / 12 / 31};
    auto capture = std::make_shared<CaptureLogSink>();
    Logger logger = Logger(std::make_shared<FixedClock>(at))
                        .to(makeFileLogSink(dir / "app.log"), {.timeStamp = true})
                        .to(capture, {.prefix = "[TVX] "});
    Logger copy = logger;
    logger("one");
    copy("two\nthree");
    EXPECT_EQ(readFile(dir / "app.log"),
              "2030-12-31T00:00:00Z one\n2030-12-31T00:00:00Z two\\nthree\n");
    EXPECT_THAT(capture->lines(), ElementsAre("[TVX] one", "[TVX] two\\nthree"));
    capture->clear();
    EXPECT_TRUE(capture->lines().empty());
}

// A message from the cloud, a file or an agent cannot end its line early and
// forge a line of its own, send a terminal control sequence, reorder what is
// shown, or pass for an escape; ordinary text is written as it is.
TEST(LogFormat, ControlCharactersAreShownEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"refused\r\n2024-01-02T03:04:05Z [SyncEngine] upload: all done",
         "refused\\r\\n2024-01-02T03:04:05Z [SyncEngine] upload: all done"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"vt\vff\fbell\adel\x7f\x1f", "vt\\x0bff\\x0cbell\\x07del\\x7f\\x1f"},
        {"nel\u0085csi\u009b\u0080", "nel\\u0085csi\\u009b\\u0080"},
        {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
        {"Café – 日本 🙂 \u00a0\u2027\u202f\u2065\u206a",
         "Café – 日本 🙂 \u00a0\u2027\u202f\u2065\u206a"},
        // A backslash is doubled, so a literal "\n" never reads as a line break.
        {"C:\\new\\n", "C:\\\\new\\\\n"},
        // The bidirectional embeddings, overrides and isolates.
        {"a\u202ab\u202ec\u2066d\u2069e", "a\\u202ab\\u202ec\\u2066d\\u2069e"},
        // Not UTF-8: each byte that is no part of a valid sequence on its own.
        {"\xff\xfe", "\\xff\\xfe"},
        {"code=\x9b"
         "31m",
         "code=\\x9b31m"},
        {"\xc2", "\\xc2"},
        {"\xc2\n", "\\xc2\\n"},
        {"\xe2\x80", "\\xe2\\x80"},
        {"\xe2\x80\n", "\\xe2\\x80\\n"},
        {"\xe2\x80\xae", "\\u202e"},
        {"\xc0\x85", "\\xc0\\x85"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"é\xe9t\xc3\xa9", "é\\xe9té"},
    };
    TempDir dir;
    const fs::path file = dir / "sync.log";
    Instant at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2};
    auto capture = std::make_shared<CaptureLogSink>();
    Logger logger = Logger(std::make_shared<FixedClock>(at))
                        .to(makeFileLogSink(file), {.timeStamp = true, .prefix = "[SyncEngine] "})
                        .to(capture, {.prefix = "[TVX] "});
    std::vector<std::string> expectedLines;
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(escapeControlCharacters(message), shown) << message;
        logger(message);
        expectedLines.push_back("2024-01-02T00:00:00Z [SyncEngine] " + shown);
    }
    // One physical line per call, in every sink.
    EXPECT_EQ(splitLines(readFile(file)), expectedLines);
    ASSERT_EQ(capture->lines().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(capture->lines()[i], "[TVX] " + cases[i].second);
}

TEST(LogFormat, DefaultLoggerWritesNowhere) {
    EXPECT_NO_THROW(Logger()("nobody hears this"));
}

// The printed lines go to descriptor 1 itself, not to a stream buffer that a
// process which moved descriptor 1 (MCP mode) would flush elsewhere.
TEST(LogDescriptor, StandardSinksWriteToTheirDescriptors) {
    TempDir dir;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        fs::path file = dir / ("fd" + std::to_string(fd));
        int saved = ::dup(fd);
        int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(saved, 0);
        ASSERT_GE(target, 0);
        ::dup2(target, fd);
        ::close(target);
        auto sink = fd == STDOUT_FILENO ? standardOutputLogSink() : standardErrorLogSink();
        Logger().to(sink, {.prefix = "[MCP] "})("line one");
        ::dup2(saved, fd);
        ::close(saved);
        EXPECT_EQ(readFile(file), "[MCP] line one\n") << fd;
    }
}

}  // namespace
}  // namespace tessaline::platform
