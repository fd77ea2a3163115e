#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/Clock.h"

namespace tessaline::core {

class ContentValidatorProtocol;

struct QuarantinedFile {
    std::string relativePath;  // below ".quarantine", which is also its place below the root
    std::filesystem::path quarantineURL;

    bool operator==(const QuarantinedFile&) const = default;
};

class QuarantineError : public std::runtime_error {
  public:
    enum class Kind { fileNotFound, restoreFailed };

    static QuarantineError fileNotFound(std::string path);
    static QuarantineError restoreFailed(std::string reason);

    Kind kind() const { return kind_; }
    // The relative path asked for (fileNotFound) or why restoring failed (restoreFailed).
    const std::string& detail() const { return detail_; }

  private:
    QuarantineError(Kind kind, std::string detail, const std::string& what);
    Kind kind_;
    std::string detail_;
};

// The ".quarantine" folder under the workspace root: rejected files keep their
// path relative to the root inside it, each with a "<name>.quarantine.md" note
// listing the reasons next to it.
class QuarantineManager {
  public:
    // The clock gives the time a note records.
    explicit QuarantineManager(std::filesystem::path workspaceRoot,
                               std::shared_ptr<platform::Clock> clock = platform::systemClock());

    const std::filesystem::path& workspaceRoot() const { return workspaceRoot_; }
    std::filesystem::path quarantineDirectory() const;

    // Moves a file that lies below the root into quarantine (replacing an
    // earlier copy) and writes its note. A file outside the root is refused
    // with platform::UnsafePathError.
    void quarantine(const std::filesystem::path& file, const std::vector<std::string>& reasons);

    // Moves a quarantined file back to its place and removes its note. Fails
    // with fileNotFound when it is not in quarantine, and with restoreFailed
    // for a path that would leave the workspace ("..", a leading "/") or when a
    // file already is at the original place (it is never overwritten).
    void restoreQuarantined(std::string_view relativePath);

    // The quarantined regular "*.md" files, notes and hidden entries left out.
    // Never throws.
    std::vector<QuarantinedFile> listQuarantined() const;

    // Restores each quarantined file the validator now accepts; returns how
    // many. A file whose original place is taken stays in quarantine; a
    // validation failure ends the walk and is thrown.
    std::int64_t revalidateQuarantined(ContentValidatorProtocol& validator);

    // The note text for a file quarantined at `quarantinedAt` (UTC, to the second).
    static std::string noteText(std::string_view relativePath,
                                const std::vector<std::string>& reasons,
                                std::string_view quarantinedAt);
    // "report.md" has the note "report.quarantine.md" beside it; the stem is
    // cut (whole characters) where the note's name would pass 255 bytes.
    static std::filesystem::path notePath(const std::filesystem::path& quarantinedFile);

  private:
    std::filesystem::path workspaceRoot_;
    std::shared_ptr<platform::Clock> clock_;
};

}  // namespace tessaline::core
