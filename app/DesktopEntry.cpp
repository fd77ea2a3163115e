/*
 * Builds the menu entry's text and installs it with the icon under the data folder.
 * installDesktopEntry compares the wanted bytes with those on disk, and only a rewritten entry,
 * not a rewritten icon, leads to a database refresh. The program path is escaped in layers, in a
 * fixed order, before it replaces @EXEC@ in the template.
 */
#include "app/DesktopEntry.h"

#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/ChildProcess.h"
#include "app/PackagingFiles.h"
#include "platform/error/ErrorDescription.h"
#include "platform/fs/Files.h"

namespace tessaline::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The search resumes after the inserted text, so turning % into %% does not match its own output
// again. `from` must not be empty.
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Writes the file when its bytes differ from `content`; true when written.
bool writeWhenDifferent(const fs::path& path, const std::string& content) {
    // An empty optional equals no string, so a file that yields no content is written.
    if (platform::readRegularFile(path) == content)
        return false;
    fs::create_directories(path.parent_path());
    platform::writeFileAtomically(path, content);
    return true;
}

// A std::system_error becomes false; other exceptions pass to the caller.
bool runQuietly(const std::vector<std::string>& arguments) {
    try {
        return exitedCleanly(startProgram(arguments));
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::string desktopExecValue(const fs::path& program) {
    std::string path = program.string();
    if (path.find_first_of(kReserved) != std::string::npos) {
        std::string quoted;
        for (char c : path) {
            // These four need a backslash inside double quotes: /opt/a$b gains one before the $,
            // and the doubling below makes it two.
            if (c == '"' || c == '`' || c == '$' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        path = "\"" + quoted + "\"";
        // The string type of the entry format takes one more level of
        // backslashes.
        replaceAll(path, "\\", "\\\\");
    }
    // A lone % would start a field code.
    replaceAll(path, "%", "%%");
    return path;
}

std::string desktopEntryText(const fs::path& program) {
    std::string text = kDesktopEntryTemplate;
    replaceAll(text, "@EXEC@", desktopExecValue(program));
    return text;
}

fs::path dataHomeFolder(const fs::path& home) {
    // The first-character test also turns down an empty value, which then falls back to the home
    // folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/')
        return data;
    return home / ".local/share";
}

void installDesktopEntry(const fs::path& program, const fs::path& dataHome,
                         const platform::Logger& print) {
    try {
        const fs::path applications = dataHome / "applications";
        const bool entryWritten =
            writeWhenDifferent(applications / "tessaline.desktop", desktopEntryText(program));
        writeWhenDifferent(dataHome / "icons/hicolor/scalable/apps/tessaline.svg", kIconSVG);
        if (entryWritten)
            runQuietly({"update-desktop-database", "-q", applications.string()});
    } catch (const std::exception& error) {
        print("Desktop entry not installed (non-blocking): " + platform::describeError(error));
    }
}

}  // namespace tessaline::app
