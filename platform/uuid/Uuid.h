#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaline::platform {

// A 128-bit identifier. Text form: 36 characters, 8-4-4-4-12 hexadecimal
// digits with hyphens, read in either letter case.
class Uuid {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;  // the nil identifier
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // Nothing but the exact 36-character hyphenated form parses.
    static std::optional<Uuid> parse(std::string_view text);
    // A random version 4 identifier from the operating system's generator.
    static Uuid random();
    // The name-based (version 5, SHA-1) identifier of a name within a
    // namespace: the same pair always gives the same identifier.
    static Uuid nameBased(const Uuid& nameSpace, std::string_view name);

    std::string upper() const;
    std::string lower() const;
    const Bytes& bytes() const { return bytes_; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Bytes bytes_{};
};

}  // namespace tessaline::platform

template <>
struct std::hash<tessaline::platform::Uuid> {
    std::size_t operator()(const tessaline::platform::Uuid& uuid) const noexcept;
};
