#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tessaline::testsupport {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes away.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tessaline-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes bytes to a file, creating parent folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);
// Every regular file below `folder`, by its path relative to it, with its
// bytes; a link is neither followed nor listed. Empty when there is no folder.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& folder);

}  // namespace tessaline::testsupport
