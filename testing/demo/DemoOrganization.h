#pragma once

// The small organisation `make demo` shows: two spaces, a score of items of
// several types and statuses, an attachment and three members, and the edit
// the demo makes on the cloud every minute, as a teammate would.

#include <cstdint>
#include <string>

#include "testing/FakeCloud.h"

namespace tessaline::testsupport {

struct DemoOrganization {
    std::string name;
    int spaces = 0;
    int items = 0;
    int members = 0;
};

DemoOrganization seedDemoOrganization(FakeCloud& cloud);

// Edits one item (round robin over the open tasks): a line in its body and,
// every other time, its status. Returns the item's content id.
std::string editDemoItem(FakeCloud& cloud, std::uint64_t round);

}  // namespace tessaline::testsupport
