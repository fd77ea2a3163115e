#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/ContentItem.h"

namespace tessaline::core {

// Whether an item file is acceptable; the reasons are texts for people, in
// the order the checks found them.
class ValidationResult {
  public:
    enum class Kind { invalid, valid };

    static ValidationResult valid() { return ValidationResult(Kind::valid, {}); }
    static ValidationResult invalid(std::vector<std::string> reasons) {
        return ValidationResult(Kind::invalid, std::move(reasons));
    }

    Kind kind() const { return kind_; }
    bool isValid() const { return kind_ == Kind::valid; }
    const std::vector<std::string>& reasons() const { return reasons_; }

    bool operator==(const ValidationResult&) const = default;

  private:
    ValidationResult(Kind kind, std::vector<std::string> reasons)
        : kind_(kind), reasons_(std::move(reasons)) {}
    Kind kind_;
    std::vector<std::string> reasons_;
};

class ContentValidatorProtocol {
  public:
    virtual ~ContentValidatorProtocol() = default;

    // Throws only when an existing file cannot be read as UTF-8 text.
    virtual ValidationResult validateFile(const std::filesystem::path& file) = 0;
    // True when the item has no content hash or the file's SHA-256 equals it.
    virtual bool matchesContentHash(const ContentItem& item, const std::filesystem::path& file) = 0;
    // Hands the file to the quarantine folder with its reasons.
    virtual void quarantine(const std::filesystem::path& file,
                            const std::vector<std::string>& reasons) = 0;
};

}  // namespace tessaline::core
