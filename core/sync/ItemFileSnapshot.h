#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/ContentItem.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// What one workspace path held when the sync engine looked: the kind of
// entry and, for a regular file, the hash of its bytes and (where a decision
// needs it) what its front matter says.
struct ItemFileSnapshot {
    enum class Kind { absent, regular, other };

    Kind kind = Kind::absent;
    // Lower-case SHA-256 of a regular file's bytes.
    std::string hash;
    // The item the front matter describes, as an edit of it would be sent.
    std::optional<ContentItem> edit;
    // Its "id" and "content_id", also where the rest does not make an item.
    std::optional<platform::Uuid> heldId;
    std::optional<std::string> heldContentId;

    bool isRegular() const { return kind == Kind::regular; }
    bool isAbsent() const { return kind == Kind::absent; }
    // The same entry as far as the engine can tell: kind and bytes.
    bool sameAs(const ItemFileSnapshot& other) const {
        return kind == other.kind && hash == other.hash;
    }

    static ItemFileSnapshot absent() { return {}; }
    // A regular file of these bytes; its front matter read when `parse`.
    static ItemFileSnapshot ofBytes(std::string_view bytes, bool parse);
    // Looks at the path without following a link; a regular file's front
    // matter is read when `parse` says so for its hash. Throws when a file
    // that is there cannot be read, platform::FileTooLargeError when it holds
    // more than an item file may.
    template <typename ParseIf>
    static ItemFileSnapshot take(const std::filesystem::path& path, ParseIf&& parseIf);
    static ItemFileSnapshot take(const std::filesystem::path& path, bool parse) {
        return take(path, [parse](const std::string&) { return parse; });
    }

  private:
    // The bytes of a regular file (absent) or the kind of what is there.
    static std::optional<std::string> read(const std::filesystem::path& path, Kind& kind);
    void readFrontMatter(std::string_view bytes);
};

template <typename ParseIf>
ItemFileSnapshot ItemFileSnapshot::take(const std::filesystem::path& path, ParseIf&& parseIf) {
    ItemFileSnapshot snapshot;
    std::optional<std::string> bytes = read(path, snapshot.kind);
    if (!bytes)
        return snapshot;
    snapshot = ofBytes(*bytes, false);
    if (parseIf(snapshot.hash))
        snapshot.readFrontMatter(*bytes);
    return snapshot;
}

}  // namespace tessaline::core
