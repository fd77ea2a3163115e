/*
 * Moves content files that failed validation into a folder below the workspace root, and moves
 * them back once they pass. A quarantined file keeps its relative path, so its place in the folder
 * is enough to tell where it came from, and no separate index is kept. quarantine() moves the file
 * and writes a note beside it; revalidateQuarantined() goes through listQuarantined(), asks the
 * validator about each file and passes the good ones to restoreQuarantined(). Moves in both
 * directions build their paths from the root with safeJoinRelative.
 */
#include "core/workspace/QuarantineManager.h"

#include <system_error>

#include "core/workspace/ContentValidatorProtocol.h"
#include "core/workspace/WorkspacePaths.h"
#include "platform/fs/Files.h"
#include "platform/fs/SafePath.h"
#include "platform/text/FileNameFit.h"
#include "platform/time/Instant.h"

namespace tessaline::core {
namespace fs = std::filesystem;

namespace {
// Used both to name notes and to recognise them in listQuarantined(). Notes also end in .md, so
// without this test they would be listed as quarantined content.
constexpr std::string_view kNoteSuffix = ".quarantine.md";

// The place below the quarantine of a file at `relativePath` below the root.
std::string quarantineRelative(std::string_view relativePath) {
    return std::string(WorkspacePaths::kQuarantineName) + "/" + std::string(relativePath);
}
}  // namespace

QuarantineError::QuarantineError(Kind kind, std::string detail, const std::string& what)
    : std::runtime_error(what), kind_(kind), detail_(std::move(detail)) {}

QuarantineError QuarantineError::fileNotFound(std::string path) {
    // Built before the return statement, because path is moved from there.
    std::string what = "fileNotFound(path: " + path + ")";
    return QuarantineError(Kind::fileNotFound, std::move(path), what);
}

QuarantineError QuarantineError::restoreFailed(std::string reason) {
    std::string what = "restoreFailed(reason: " + reason + ")";
    return QuarantineError(Kind::restoreFailed, std::move(reason), what);
}

QuarantineManager::QuarantineManager(fs::path workspaceRoot, std::shared_ptr<platform::Clock> clock)
    : workspaceRoot_(std::move(workspaceRoot)), clock_(std::move(clock)) {}

fs::path QuarantineManager::quarantineDirectory() const {
    return WorkspacePaths::quarantine(workspaceRoot_);
}

// The note stands in the same folder as the file: a.md gets a.quarantine.md. quarantine() and
// restoreQuarantined() both come through here, so the note that is removed is the one that was
// written.
fs::path QuarantineManager::notePath(const fs::path& quarantinedFile) {
    // Cut to fit beside a file whose own name is near the longest there is.
    return quarantinedFile.parent_path() /
           platform::fitFileName(quarantinedFile.stem().string(), kNoteSuffix);
}

std::string QuarantineManager::noteText(std::string_view relativePath,
                                        const std::vector<std::string>& reasons,
                                        std::string_view quarantinedAt) {
    std::string text = "---\n";
    text += "quarantined_at: \"" + std::string(quarantinedAt) + "\"\n";
    text += "original_path: \"" + std::string(relativePath) + "\"\n";
    text += "reasons:\n";
    for (const auto& reason : reasons) {
        text += "  - \"" + reason + "\"\n";
    }
    // With no reasons the key is followed by a blank line, which YAML reads as null and not as an
    // empty list.
    if (reasons.empty()) {
        text += "\n";
    }
    text += "---\n";
    text += "\n";
    text += "# Quarantined File\n";
    text += "\n";
    text += "This file was quarantined because it failed content validation.\n";
    text += "Fix the issues listed above and the file will be restored on the next sync cycle.\n";
    text += "\n";
    text += "## Original Location\n";
    text += "\n";
    text += '`';
    text += relativePath;
    text += '`';
    return text;
}

void QuarantineManager::quarantine(const fs::path& file, const std::vector<std::string>& reasons) {
    // Has no value for a file outside the root, and the method then throws before anything on disk
    // has changed.
    auto relative = platform::relativeBelow(workspaceRoot_, file);
    if (!relative) {
        throw platform::UnsafePathError("file lies outside the workspace", workspaceRoot_,
                                        file.string());
    }
    // Both places are joined from the root, so that neither the file's folders
    // nor ".quarantine" can be links that lead elsewhere.
    fs::path source = platform::safeJoinRelative(workspaceRoot_, *relative);
    fs::path target = platform::safeJoinRelative(workspaceRoot_, quarantineRelative(*relative));
    fs::create_directories(target.parent_path());
    fs::rename(source, target);  // replaces an earlier copy
    // The note comes after the move, so a rename that throws leaves no note about a file that is
    // still in its old place.
    std::string now = platform::formatISO8601(clock_->now(), platform::FractionDigits::none);
    platform::writeFileAtomically(notePath(target), noteText(*relative, reasons, now));
}

void QuarantineManager::restoreQuarantined(std::string_view relativePath) {
    fs::path quarantined;
    fs::path original;
    try {
        quarantined = platform::safeJoinRelative(workspaceRoot_, quarantineRelative(relativePath));
        original = platform::safeJoinRelative(workspaceRoot_, relativePath);
    } catch (const platform::UnsafePathError&) {
        // Reported as restoreFailed, the kind that revalidateQuarantined() skips, so one bad path
        // does not end its run.
        throw QuarantineError::restoreFailed("unsafe path: " + std::string(relativePath));
    }
    // Checked before the folders are created, so asking for an unknown file leaves no empty
    // folders behind.
    if (!platform::existsNoFollow(quarantined)) {
        throw QuarantineError::fileNotFound(std::string(relativePath));
    }
    fs::create_directories(original.parent_path());
    try {
        // Unlike quarantine(), which replaces an earlier copy, this must not overwrite: a member
        // may have made a new file at the old path in the meantime. Other file system errors pass
        // through unchanged.
        platform::moveWithoutReplacing(quarantined, original);
    } catch (const fs::filesystem_error& error) {
        if (error.code() == std::errc::file_exists) {
            throw QuarantineError::restoreFailed("a file exists at the original location: " +
                                                 std::string(relativePath));
        }
        throw;
    }
    // Removed last, so a restore that fails keeps its note. The note may already be gone, and that
    // is not an error.
    fs::path note = notePath(quarantined);
    if (platform::existsNoFollow(note)) {
        fs::remove(note);
    }
}

std::vector<QuarantinedFile> QuarantineManager::listQuarantined() const {
    fs::path folder = quarantineDirectory();
    std::vector<QuarantinedFile> files;
    try {
        // Called for its check alone; the path it returns is not used.
        platform::safeJoinFolder(workspaceRoot_, {WorkspacePaths::kQuarantineName});
    } catch (const platform::UnsafePathError&) {
        return files;  // a linked folder would list, and restore, files from elsewhere
    }
    for (auto& entry : platform::walkVisible(folder)) {
        std::string name = entry.path.filename().string();
        if (entry.type != fs::file_type::regular || entry.path.extension() != ".md" ||
            name.ends_with(kNoteSuffix)) {
            continue;
        }
        if (auto relative = platform::relativeBelow(folder, entry.path)) {
            files.push_back({*relative, std::move(entry.path)});
        }
    }
    return files;
}

std::int64_t QuarantineManager::revalidateQuarantined(ContentValidatorProtocol& validator) {
    std::int64_t restored = 0;
    // The list is complete before the first restore, so moving files out does not disturb the walk
    // over the folder.
    for (const auto& file : listQuarantined()) {
        if (!validator.validateFile(file.quarantineURL).isValid()) {
            continue;
        }
        try {
            restoreQuarantined(file.relativePath);
            ++restored;
        } catch (const QuarantineError& error) {
            // A file whose old place is taken stays in quarantine, is not counted, and can be
            // tried again on a later call. With three valid files and one such conflict the result
            // is 2. Any other kind ends the run.
            if (error.kind() != QuarantineError::Kind::restoreFailed) {
                throw;
            }
        }
    }
    return restored;
}

}  // namespace tessaline::core
