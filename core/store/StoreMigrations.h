#pragma once

#include "platform/sqlite/Migrator.h"

namespace tessaline::core {

// The five migrations of the store's schema, in their fixed order:
// "v1_create_tables", "v2_attachment_sync", "v3_onboarding_state",
// "v4_delete_tracking", "v5_capabilities". A migration's statements never
// change once released: files in the field have run them.
platform::Migrator storeMigrator();

}  // namespace tessaline::core
