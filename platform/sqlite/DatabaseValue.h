/*
 * Holds one SQL value as a variant, with implicit constructors so that plain C++ values can be
 * written straight into an argument list. Each constructor settles on one of four storage kinds,
 * and texts are copied or moved in, so a value owns its content.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaline::platform {

// One value bound to a statement: NULL, an integer, a real or a text.
class DatabaseValue {
  public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

    DatabaseValue() = default;
    DatabaseValue(std::nullptr_t) {}
    DatabaseValue(std::int64_t value) : storage_(value) {}
    // Without this overload an int would convert equally well to std::int64_t and double, and the
    // call would be ambiguous.
    DatabaseValue(int value) : storage_(std::int64_t{value}) {}
    DatabaseValue(double value) : storage_(value) {}
    DatabaseValue(std::string value) : storage_(std::move(value)) {}
    DatabaseValue(std::string_view value) : storage_(std::string(value)) {}
    // The pointer must not be null; NULL is written as nullptr.
    DatabaseValue(const char* value) : storage_(std::string(value)) {}
    // An absent optional is NULL.
    template <typename T>
    DatabaseValue(const std::optional<T>& value) {
        // An empty optional leaves storage_ at its initial nullptr.
        if (value)
            *this = DatabaseValue(*value);
    }
    template <typename T>
    DatabaseValue(std::optional<T>&& value) {
        if (value)
            *this = DatabaseValue(std::move(*value));
    }

    const Storage& storage() const { return storage_; }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }

    // Compares kind and content: 1 and 1.0 differ, and two NULLs are equal, unlike in SQL.
    friend bool operator==(const DatabaseValue&, const DatabaseValue&) = default;

  private:
    Storage storage_{nullptr};
};

using StatementArguments = std::vector<DatabaseValue>;

}  // namespace tessaline::platform
