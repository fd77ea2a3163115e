/*
 * Declares plain structs that carry rows between the SQLite layer and the store's conversions.
 * They share one shape: a static table() with the description of the table, databaseValues() for
 * writing and a static fromRow() for reading, which lets generic code save and fetch any of them.
 * A std::optional field stands for a column that may be NULL, and a plain field for one that must
 * have a value. Field order matters, because most fromRow() functions fill the struct by position.
 */
#pragma once

// The row records of the local store: one flat value per table whose fields
// are exactly the table's columns, each a text, an integer or nothing. Domain
// values are converted to records (ColumnConversions.h) before they are
// saved, and back after they are read.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/sqlite/Record.h"
#include "platform/sqlite/Statement.h"

namespace tessaline::core {

using OptionalText = std::optional<std::string>;
using OptionalInteger = std::optional<std::int64_t>;

// How far an organisation has been synced. A missing row, not a latestSeq of 0, is how the store
// tells that no cursor was saved.
struct SyncCursorRecord {
    std::string orgId;
    std::int64_t latestSeq = 0;
    std::string lastSyncedAt;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static SyncCursorRecord fromRow(const platform::Row& row);
};

// Dates and ids are held as text exactly as stored, so a record can hold a value that does not
// convert to a domain item.
struct ContentItemRecord {
    std::string id;
    std::string contentId;
    OptionalText slug;
    std::string typeKey;
    std::string title;
    OptionalText status;
    OptionalText priority;
    OptionalText assignedTo;
    OptionalText body;
    OptionalText metadata;
    OptionalText dueDate;
    OptionalText groupKey;
    std::string spaceType;
    std::string spaceId;
    std::int64_t version = 0;
    OptionalText contentHash;
    OptionalText createdBy;
    OptionalText createdAt;
    OptionalText updatedBy;
    OptionalText updatedAt;
    OptionalText archivedAt;
    // May be absent. Such a row is not found by a query that filters on an organisation, because
    // NULL equals nothing in SQL.
    OptionalText orgId;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static ContentItemRecord fromRow(const platform::Row& row);
};

// orgId is required here, unlike in items and members, because the stored list is replaced one
// organisation at a time.
struct SpaceRecord {
    std::string spaceType;
    std::string spaceId;
    std::string spaceName;
    std::string permission;
    OptionalText slug;
    OptionalText scopeCode;
    std::string orgId;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static SpaceRecord fromRow(const platform::Row& row);
};

struct MemberRecord {
    std::string id;
    OptionalText userId;
    OptionalText orgId;
    std::string username;
    OptionalText displayName;
    std::string role;
    std::string scopeCode;
    // Kept as an integer because SQLite has no boolean type. A record built without a value counts
    // as 1.
    std::int64_t isActive = 1;
    OptionalText title;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static MemberRecord fromRow(const platform::Row& row);
};

// schema, statuses and groups stay unparsed text at this level.
struct ContentTypeRecord {
    std::string typeKey;
    std::string typeCode;
    std::string displayName;
    OptionalText icon;
    OptionalText schema;
    OptionalText statuses;
    OptionalText groups;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static ContentTypeRecord fromRow(const platform::Row& row);
};

// detectedAt does more than inform: the store compares it to decide whether a mark may be cleared.
struct DirtyFileRecord {
    std::string path;
    std::string changeType;
    std::string detectedAt;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static DirtyFileRecord fromRow(const platform::Row& row);
};

struct ContentAttachmentRecord {
    std::string id;
    std::string contentItemId;
    std::string filename;
    std::string storagePath;
    OptionalText mimeType;
    // Absent when the size is not known. SQL's SUM passes over such rows, so they add nothing to a
    // total.
    OptionalInteger sizeBytes;
    OptionalText localFilename;
    std::string downloadStatus;
    OptionalText lastAccessedAt;
    std::string syncedAt;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static ContentAttachmentRecord fromRow(const platform::Row& row);
};

// Holds no id of its own; memberId both links the row to its member and identifies it.
struct OnboardingStateRecord {
    std::string memberId;
    std::string status;
    OptionalText currentStep;
    std::string role;
    std::int64_t stepsCompleted = 0;
    std::int64_t stepsTotal = 0;
    std::int64_t postOnboardingInteractions = 0;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static OnboardingStateRecord fromRow(const platform::Row& row);
};

// Remembers which content and which version stood at a path when it was deleted.
struct DeletedContentRecord {
    std::string path;
    std::string contentId;
    std::int64_t version = 0;
    std::string deletedAt;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static DeletedContentRecord fromRow(const platform::Row& row);
};

// capType and slug together identify a row; spaceType and spaceId may both be absent.
struct CapabilityRecord {
    std::string capType;
    std::string slug;
    std::string displayName;
    OptionalText description;
    OptionalText definition;
    std::int64_t isActive = 1;
    std::int64_t sortOrder = 0;
    OptionalText spaceType;
    OptionalText spaceId;

    static const platform::RecordTable& table();
    platform::StatementArguments databaseValues() const;
    static CapabilityRecord fromRow(const platform::Row& row);
};

}  // namespace tessaline::core
