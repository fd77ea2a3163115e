#pragma once

// Names the shell derives from cloud text and from file names.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/Organization.h"

namespace tessaline::app {

// The organisation's folder inside the workspace: its slug, else its name
// lower-cased with blanks as "-". A result that could not be one visible
// folder directly in the workspace (empty, hidden, holding "/" or NUL, too
// long) gives way to the slug of the name, then to the organisation id.
std::string organizationFolderName(const core::Organization& organization);

// "TSK-GRO-000042" from ".../tsk-gro-000042-plan.md": the first two pieces
// of the name and a third of six numeric characters, upper-cased.
std::optional<std::string> contentIdFromFileName(std::string_view path);

}  // namespace tessaline::app
