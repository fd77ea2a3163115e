#pragma once

// Where the program keeps its files: the workspace root (~/Tessaline), the
// organisation folders in it, the store and the log beside them, the
// quarantine inside each organisation folder, and the lock and socket of the
// running instance.

#include <filesystem>
#include <string_view>

namespace tessaline::core {

class WorkspacePaths {
  public:
    static constexpr std::string_view kRootName = "Tessaline";
    static constexpr std::string_view kStoreName = ".state.db";
    static constexpr std::string_view kLogName = ".tvx.log";
    // Inside each organisation folder.
    static constexpr std::string_view kQuarantineName = ".quarantine";

    // The member's home folder, always absolute: $HOME when it holds an
    // absolute path, else the home of this user's entry in the password
    // database, else the current folder.
    static std::filesystem::path homeFolder();
    // The workspace of the member at homeFolder().
    static WorkspacePaths ofMember();
    // The workspace at `home`/Tessaline.
    static WorkspacePaths ofHome(const std::filesystem::path& home);

    // The workspace rooted at `root`.
    explicit WorkspacePaths(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path store() const { return root_ / kStoreName; }
    std::filesystem::path log() const { return root_ / kLogName; }
    // `folderName` is a checked single folder name (organizationFolderName).
    std::filesystem::path organization(std::string_view folderName) const {
        return root_ / folderName;
    }
    static std::filesystem::path quarantine(const std::filesystem::path& organizationRoot) {
        return organizationRoot / kQuarantineName;
    }

    struct InstanceFiles {
        std::filesystem::path lock;
        std::filesystem::path socket;
    };
    // The lock and socket of the instance running on this workspace, in
    // $XDG_RUNTIME_DIR when it names an existing folder, else in
    // /tmp/tessaline-<uid> (made 0700 when created here). Either is refused
    // unless it is a real folder of this user with mode 0700: throws, saying
    // why, when it is not. Named after the root, so the same root written
    // differently names the same files.
    InstanceFiles instanceFiles() const;

  private:
    std::filesystem::path root_;
};

}  // namespace tessaline::core
