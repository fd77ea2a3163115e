#pragma once

// Names the shell derives from cloud text.

#include <string>

#include "core/model/Organization.h"

namespace tessaline::app {

// The organisation's folder inside the workspace: its slug, else its name
// lower-cased with blanks as "-". A result that could not be one visible
// folder directly in the workspace (empty, hidden, holding "/" or NUL, too
// long) gives way to the slug of the name, then to the organisation id.
std::string organizationFolderName(const core::Organization& organization);

}  // namespace tessaline::app
