/*
 * Tries an organisation's slug or lower-cased name, then the slug of its name, against one shared
 * check, and returns the id unchecked when neither passes.
 */
#include "app/WorkspaceNames.h"

#include "core/workspace/WorkspaceFileNaming.h"
#include "platform/text/Utf8.h"

namespace tessaline::app {
namespace {

// The emptiness test comes first because front() on an empty view is undefined; refusing a leading
// '.' also rules out "." and "..".
bool isVisibleFolderName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos &&
           name.size() <= core::WorkspaceFileNaming::kMaxNameBytes;
}

}  // namespace

std::string organizationFolderName(const core::Organization& organization) {
    std::string name = organization.slug;
    if (name.empty()) {
        name = platform::toLowerFull(organization.name);
        // Each blank is replaced on its own, so two in a row give "--".
        for (char& c : name) {
            if (c == ' ')
                c = '-';
        }
    }
    if (isVisibleFolderName(name))
        return name;
    std::string slug = core::WorkspaceFileNaming::slug(organization.name);
    if (isVisibleFolderName(slug))
        return slug;
    return organization.id.upper();
}

}  // namespace tessaline::app
