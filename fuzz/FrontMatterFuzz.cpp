/*
 * Feeds one input through the front-matter parser twice, from memory and from a scratch file read
 * by the workspace manager, and demands the same result from both unless the text is not UTF-8,
 * which the file path must refuse. UTF-8 input then also makes a round trip as a title and status
 * through the serializer. Broken expectations abort the process, so a normal return means the
 * input passed.
 */
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/workspace/ConcreteWorkspaceManager.h"
#include "core/workspace/MarkdownSerializer.h"
#include "fuzz/FuzzEntries.h"
#include "platform/fs/Files.h"
#include "platform/text/Unicode.h"

namespace tessaline::fuzz {
namespace fs = std::filesystem;

namespace {

bool sameResult(const std::optional<core::ParsedFrontMatter>& a,
                const std::optional<core::ParsedFrontMatter>& b) {
    if (a.has_value() != b.has_value())
        return false;
    // The check above leaves both empty or both filled, so testing a alone makes both dereferences
    // valid.
    return !a || (a->frontMatter == b->frontMatter && a->body == b->body);
}

fs::path scratchFile() {
    // Built once per process and overwritten by each input; the process id in the folder name
    // keeps fuzzers running side by side off each other's file.
    static const fs::path path = [] {
        fs::path folder = fs::temp_directory_path() /
                          ("tessaline-fuzz-front-matter-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        return folder / "item.md";
    }();
    return path;
}

}  // namespace

int frontMatterEntry(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<core::ParsedFrontMatter> parsed =
        core::MarkdownSerializer::parseFrontMatter(text);

    // The workspace reads files through the same reader, refusing only text
    // that is not UTF-8.
    fs::path file = scratchFile();
    platform::writeFileAtomically(file, text);
    core::ConcreteWorkspaceManager workspace(file.parent_path());
    bool utf8 = platform::isValidUtf8(text);
    try {
        std::optional<core::ParsedFrontMatter> read = workspace.readFrontMatter(file);
        expect(utf8, "readFrontMatter accepted text that is not UTF-8");
        expect(sameResult(parsed, read), "readFrontMatter and parseFrontMatter disagree");
    } catch (const fs::filesystem_error&) {
        // Any filesystem error from the read counts as a refusal, so one raised for valid UTF-8
        // ends the run.
        expect(!utf8, "readFrontMatter refused UTF-8 text");
    }

    // Whatever text the cloud sends as a title or status, the file written
    // for it reads back as the same text.
    if (utf8) {
        core::ContentItem item;
        item.contentId = "TSK-000001";
        item.typeKey = "task";
        item.title = std::string(text);
        item.status = std::string(text);
        item.spaceType = "unit";
        item.version = 1;
        std::optional<core::ParsedFrontMatter> written =
            core::MarkdownSerializer::parseFrontMatter(core::MarkdownSerializer::serialize(item));
        expect(written.has_value(), "a written item file has no readable front matter");
        for (const char* key : {"title", "status"}) {
            auto value = written->frontMatter.find(key);
            // The value's type matters as well as its characters: a title of 12 must come back as
            // text.
            expect(value != written->frontMatter.end() && value->second.isText() &&
                       value->second.asText() == text,
                   "a written text does not read back as itself");
        }
    }
    return 0;
}

}  // namespace tessaline::fuzz
