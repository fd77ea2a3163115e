#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz/FuzzEntries.h"
#include "testing/main/TempDir.h"

namespace tessaline::fuzz {
namespace {
namespace fs = std::filesystem;

// Every input a fuzzer found a fault with stays in fuzz/crashes/<target>/ once
// the fault is mended, and the corpus in fuzz/corpus/<target>/; both run here
// through the same entries, in the ordinary build.
void replay(const std::string& target, int (*entry)(const std::uint8_t*, std::size_t)) {
    std::vector<fs::path> inputs;
    for (const char* kind : {"crashes", "corpus"}) {
        fs::path folder = fs::path(TESSALINE_FUZZ_DIR) / kind / target;
        if (!fs::is_directory(folder))
            continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().filename() != ".gitkeep")
                inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& input : inputs) {
        std::string bytes = testsupport::readFile(input);
        // An entry that fails aborts the process; the name shows which input.
        std::cerr << "replaying " << input.string() << "\n";
        entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::cerr << inputs.size() << " inputs of " << target << " replayed\n";
}

TEST(FuzzReplay, FrontMatter) {
    replay("front_matter", &frontMatterEntry);
}

TEST(FuzzReplay, JSONReplies) {
    replay("json_replies", &jsonRepliesEntry);
}

TEST(FuzzReplay, MCPLines) {
    replay("mcp_lines", &mcpLinesEntry);
}

TEST(FuzzReplay, SignInListener) {
    replay("sign_in_listener", &signInListenerEntry);
}

TEST(FuzzReplay, InstanceChannel) {
    replay("instance_channel", &instanceChannelEntry);
}

}  // namespace
}  // namespace tessaline::fuzz
