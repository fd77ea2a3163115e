#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/workspace/ContentValidatorProtocol.h"
#include "core/workspace/QuarantineManager.h"

namespace tessaline::core {

// Checks an item file's front matter against the built-in content types:
// identity, type, author and dates first (any problem there ends the check),
// then title, status, priority and due date. Holds no mutable state.
class ConcreteContentValidator : public ContentValidatorProtocol {
  public:
    // With a quarantine manager of its own on this root.
    explicit ConcreteContentValidator(const std::filesystem::path& workspaceRoot);
    explicit ConcreteContentValidator(std::shared_ptr<QuarantineManager> quarantineManager);

    ValidationResult validateFile(const std::filesystem::path& file) override;
    bool matchesContentHash(const ContentItem& item, const std::filesystem::path& file) override;
    void quarantine(const std::filesystem::path& file,
                    const std::vector<std::string>& reasons) override;

    const std::set<std::string> knownTypeKeys;
    const std::map<std::string, std::set<std::string>> validStatuses;
    const std::set<std::string> validPriorities;
    const std::shared_ptr<QuarantineManager> quarantineManager;
};

}  // namespace tessaline::core
