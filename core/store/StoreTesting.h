/*
 * Builds ids, instants, items and attachments with fixed contents, and a fixture that keeps an
 * open store on a file in a temporary folder. Tests put the built objects through the fixture's
 * store and use its value and execute to read or change the same file by SQL.
 */
#pragma once

// Builders shared by the store's tests.

#include <cstdio>
#include <string>

#include "core/model/ContentItem.h"
#include "core/model/LocalAttachment.h"
#include "core/store/SQLiteLocalStore.h"
#include "platform/sqlite/Connection.h"
#include "platform/time/Instant.h"
#include "platform/uuid/Uuid.h"
#include "testing/main/TempDir.h"

namespace tessaline::core::testing {

// A fixed identifier per number, so failures name recognisable ids.
inline platform::Uuid uuid(int number) {
    // Room for the 36 characters of the text form and the closing zero. The number fills the last
    // group: uuid(7) ends in 000000000007.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", number);
    return *platform::Uuid::parse(text);
}

// The text must be a valid ISO 8601 instant, because the parsed optional is dereferenced
// unchecked.
inline platform::Instant at(const std::string& text) {
    return *platform::parseISO8601(text);
}

inline ContentItem makeItem(const platform::Uuid& id, const platform::Uuid& spaceId = uuid(900)) {
    ContentItem item{.id = id, .contentId = "TSK-GRO-000001", .typeKey = "task", .title = "Title"};
    item.slug = "ship-it";
    item.status = "todo";
    item.body = "Body text";
    item.spaceType = "unit";
    item.spaceId = spaceId;
    item.version = 1;
    item.updatedAt = at("2024-01-02T03:04:05.678Z");
    return item;
}

inline LocalAttachment makeAttachment(
    const platform::Uuid& id, const platform::Uuid& itemId,
    AttachmentDownloadStatus status = AttachmentDownloadStatus::pending) {
    return LocalAttachment{.id = id,
                           .contentItemId = itemId,
                           .filename = "plan.pdf",
                           .storagePath = "org/plan.pdf",
                           .mimeType = "application/pdf",
                           .sizeBytes = 100,
                           .downloadStatus = status,
                           .syncedAt = at("2024-03-01T00:00:00.000Z")};
}

// A store on a real file in a fresh folder, and a second connection on the
// same file for what the store's operations cannot show or set up.
class StoreFixture {
  public:
    // Members are built in declaration order: the folder, the path inside it, then the store.
    // Destruction runs backwards, so the store closes before its folder goes.
    StoreFixture() : path_((dir_ / "Tessaline" / ".state.db").string()), store(path_) {}

    const std::string& path() const { return path_; }
    // Each call opens another connection, so value and execute see what the store has committed.
    platform::Connection connect() {
        return platform::Connection(path_, platform::OpenMode::readWrite, std::chrono::seconds{5});
    }
    platform::DatabaseValue value(const std::string& sql,
                                  const platform::StatementArguments& arguments = {}) {
        return connect().fetchValue(sql, arguments);
    }
    void execute(const std::string& sql) { connect().executeScript(sql); }

  private:
    tessaline::testing::TempDir dir_;
    std::string path_;

  public:
    SQLiteLocalStore store;
};

}  // namespace tessaline::core::testing
