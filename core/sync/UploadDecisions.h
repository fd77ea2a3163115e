#pragma once

// The pure rules of the upload: what a file's front matter says, which key a
// creation is sent with, and what a file dragged between status folders means.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ContentItem.h"
#include "core/model/Space.h"
#include "core/store/LocalStoreProtocol.h"
#include "core/sync/NewContentCreateItem.h"
#include "core/workspace/MarkdownSerializer.h"
#include "platform/uuid/Uuid.h"

namespace tessaline::core {

// The space a new file's folder places it in.
struct SpacePlacement {
    std::string spaceType;
    platform::Uuid spaceId;

    friend bool operator==(const SpacePlacement&, const SpacePlacement&) = default;
};

// The space of a new file from the folders it lies in, below the root or
// relative to it. When the kind of folder is known but no space has its
// slug: nothing, and `unmatched` holds "<type>/<slug>".
std::optional<SpacePlacement> placementFromPath(const std::filesystem::path& root,
                                                const std::string& path,
                                                const std::vector<Space>& spaces,
                                                std::string& unmatched);

// Whether the file lies below the root but outside the space's current
// folder: in a folder the space has left, say, where an editor that keeps a
// file's path saved it again. A space whose folder cannot be named has none
// to be outside of.
bool outsideSpaceFolder(const std::filesystem::path& root, const std::string& path,
                        const Space& space);

// The value of a key when it is text; nothing when missing or of another kind
// (a number written without quotes is not text).
std::optional<std::string> frontMatterText(const FrontMatter& frontMatter, std::string_view key);
// The text value of a key read as a UUID in either letter case.
std::optional<platform::Uuid> frontMatterUuid(const FrontMatter& frontMatter, std::string_view key);

// The item an item file describes, with every field an edit of it sends and
// the version the file names (1 when it names none); nothing when a field
// every item has is missing. No content hash.
std::optional<ContentItem> itemOfFile(const ParsedFrontMatter& parsed);

// What a new file's front matter gives the item it creates, with the
// defaults a creation gives (status "open", priority "medium"); nothing
// without a type and a title. The space, the idempotency key and the path
// are the caller's.
std::optional<NewContentCreateItem> newItemOfFile(const ParsedFrontMatter& parsed);

// Whether the cloud's item holds every field an edit sends as the edit has
// it. An edit refused as stale that the cloud holds anyway was applied before
// the program could record it (it was ended in between): no conflict.
bool cloudHoldsEdit(const ContentItem& edit, const ContentItem& cloud);

// Whether a file at `path` naming version `named` is an edit of the bytes
// this program last sent of its item: it lies where they were read from and
// names the version they were based on or the one the cloud gave them. Such
// a file is based on the cloud's version `sent.version`, whatever version the
// item's row names or status folder the file lies in; any other file naming
// an older version is somebody's edit of that version.
bool editsTheBytesSent(const SentUpload& sent, std::string_view path, std::int64_t named);

// An item file's text with the version its front matter names moved from
// `from` to `to`, every other byte kept; nothing when no line of its front
// matter is "version: <from>".
std::optional<std::string> withVersion(std::string_view text, std::int64_t from, std::int64_t to);
// The same for the status line as this program writes it.
std::optional<std::string> withStatus(std::string_view text, std::string_view from,
                                      std::string_view to);

// The idempotency key of a new file's first creation: the same for the same
// organisation, place in the workspace and bytes, in every run and after a
// restart, so a creation the cloud committed before its reply was lost is
// recognised when it is sent again. Once sent, the creation's record keeps
// its key for the file, however it is moved or edited.
platform::Uuid creationKey(const platform::Uuid& orgId, std::string_view relativePath,
                           std::string_view contentHash);

// The status a file of a status-based type says by the folder it lies in,
// when the member dragged it there: the folder is a container folder of the
// item's type folder, differs from the container of the status the front
// matter names, and the front matter still names the stored status (an edit
// of the status itself wins over the folder). Nothing otherwise.
std::optional<std::string> draggedStatus(const std::filesystem::path& file,
                                         const ContentItem& fromFile, const ContentItem* stored);

}  // namespace tessaline::core
