#pragma once

// What client registration says about this machine.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::app {

// A stable identifier of this machine that does not reveal its machine id:
// HMAC-SHA256 of the first readable, non-empty machine-id file under a fixed
// application key, its first 16 bytes as upper-case UUID text.
std::optional<std::string> machineIdentifier(
    const std::vector<std::filesystem::path>& machineIdFiles = {"/etc/machine-id",
                                                                "/var/lib/dbus/machine-id"});

// gethostname(); absent when empty or failing.
std::optional<std::string> hostName();

// "Linux " + PRETTY_NAME of the os-release file, else "Linux " + the kernel
// release.
std::string operatingSystemInfo(const std::filesystem::path& osRelease = "/etc/os-release");

}  // namespace tessaline::app
