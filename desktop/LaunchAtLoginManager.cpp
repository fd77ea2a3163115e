/*
 * Turns start at login on and off by writing or removing a desktop entry in the user's autostart
 * folder, and reports the state by reading that entry back. Nothing is cached: the file on disk is
 * the only state, so edits by the user or a desktop tool count at the next query. Writing quotes
 * the program path and then escapes it as a value; reading undoes the two layers in the opposite
 * order. The two sides must stay in step, or an entry written here would no longer be recognised
 * as enabled.
 */
#include "desktop/LaunchAtLoginManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/fs/Files.h"

namespace tessaline::desktop {
namespace {

namespace fs = std::filesystem;

// Desktop-entry value escapes apply to the whole Exec value, after the
// argument's own quoting.
std::string escapedValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A raw line break in a path would end the Exec line early. Spaces need no escape, as the
        // argument's quotes keep them from being trimmed.
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string unescapedValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        switch (text[++i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                // Covers the doubled backslash, and for an unknown escape drops the backslash and
                // keeps the character.
                out.push_back(text[i]);
        }
    }
    return out;
}

// One Exec argument: always quoted, which the rules allow for any text.
std::string quotedArgument(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out.push_back('\\');
        // A single percent sign would start a field code, so it is doubled: 50%off becomes
        // 50%%off.
        if (c == '%')
            out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The program of an Exec value (its first argument), or none when it cannot
// be read.
std::optional<std::string> programOf(std::string_view exec) {
    std::string line = unescapedValue(exec);
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos)
        return std::nullopt;
    std::string argument;
    if (line[i] == '"') {
        for (++i;; ++i) {
            if (i >= line.size())
                return std::nullopt;  // no closing quote
            if (line[i] == '"')
                break;
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the argument.
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            argument.push_back(line[i]);
        }
    } else {
        // Without a later blank the count is still huge after subtracting i, and substr cuts it to
        // the end of the line.
        argument = line.substr(i, line.find_first_of(" \t", i) - i);
    }
    std::string program;
    for (std::size_t j = 0; j < argument.size(); ++j) {
        if (argument[j] == '%') {
            if (j + 1 < argument.size() && argument[j + 1] == '%') {
                program.push_back('%');
                ++j;
                continue;
            }
            return std::nullopt;  // a field code cannot be the program
        }
        program.push_back(argument[j]);
    }
    if (program.empty())
        return std::nullopt;
    return program;
}

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // The carriage return is dropped at the end only, so files with CRLF line endings parse too.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

fs::path configHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, as the XDG base directory rules ask.
    if (config && *config && fs::path(config).is_absolute())
        return config;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config";
}

}  // namespace

fs::path LaunchAtLoginManager::entryPath() {
    return configHome() / "autostart" / "tessaline.desktop";
}

void LaunchAtLoginManager::setEnabled(bool enabled) {
    // The link is read only when enabling; the empty path passed otherwise is never looked at.
    setEnabled(enabled, enabled ? fs::read_symlink("/proc/self/exe") : fs::path());
}

void LaunchAtLoginManager::setEnabled(bool enabled, const fs::path& program) {
    fs::path entry = entryPath();
    if (!enabled) {
        // An entry that is already gone counts as success, so disabling twice is harmless.
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            throw fs::filesystem_error("cannot remove the autostart entry", entry,
                                       std::error_code(errno, std::generic_category()));
        return;
    }
    fs::create_directories(entry.parent_path());
    // For /opt/a$b the quoting gives "/opt/a\$b" and the value escape then doubles the backslash:
    // "/opt/a\\$b".
    platform::writeFileAtomically(entry,
                                  "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Tessaline\n"
                                  "Exec=" +
                                      escapedValue(quotedArgument(program.string())) + "\n");
}

int LaunchAtLoginManager::status() {
    std::optional<std::string> text;
    try {
        // Through a link too: dotfile managers keep the entry elsewhere.
        text = platform::readWholeFile(entryPath());
    } catch (const fs::filesystem_error& error) {
        // No entry means not registered; one that exists but cannot be read is reported as 3.
        if (error.code() == std::errc::no_such_file_or_directory)
            return 0;
        return 3;
    }
    bool inEntry = false;
    std::optional<std::string> exec;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with('[')) {
            // Keys count only inside this group, so the Exec of a desktop action further down is
            // not mistaken for the main one.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        std::size_t equals = line.find('=');
        if (!inEntry || line.starts_with('#') || equals == std::string_view::npos)
            continue;
        std::string_view key = trimmed(line.substr(0, equals));
        std::string_view value = trimmed(line.substr(equals + 1));
        // Either key switches the entry off at once, whatever Exec says and wherever it stands in
        // the group.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return 0;
        }
        if (key == "Exec")
            exec = std::string(value);
    }
    auto program = exec ? programOf(*exec) : std::nullopt;
    struct stat info {};
    // stat follows links, so a link to a program passes. The regular file test is needed because
    // folders usually pass the X_OK check as well.
    if (!program || ::stat(program->c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(program->c_str(), X_OK) != 0) {
        return 3;
    }
    return 1;
}

std::string LaunchAtLoginManager::statusDescription() {
    switch (status()) {
        case 0:
            return "Not registered";
        case 1:
            return "Enabled";
        case 2:
            return "Requires user approval in System Settings";
        case 3:
            return "Not found";
        default:
            return "Unknown";
    }
}

}  // namespace tessaline::desktop
