/*
 * Maps ten record types of the local store to their SQLite tables and back. For each type, table()
 * describes the table once, databaseValues() flattens a record into statement arguments, and
 * fromRow() rebuilds a record from a result row. The arguments carry no names, so their order has
 * to follow the column list given in table(), while reading goes by column name. A new column
 * therefore needs the same place in both lists, a field in the struct and a matching read in
 * fromRow().
 */
#include "core/store/RowRecords.h"

namespace tessaline::core {

using platform::RecordTable;
using platform::Row;
using platform::StatementArguments;

// ---- sync_cursors ----

const RecordTable& SyncCursorRecord::table() {
    // A function-local static is built on the first call, and C++ guarantees that this happens
    // once even when threads race. The returned reference therefore stays valid for later callers.
    // The last list names the key column, which gives an organisation a single cursor.
    static const RecordTable table("sync_cursors", {"org_id", "latest_seq", "last_synced_at"},
                                   {"org_id"});
    return table;
}

// The three values stand in the order of the column list: org_id, latest_seq, last_synced_at.
// Swapping the two texts would still compile and would put the time into the key column.
StatementArguments SyncCursorRecord::databaseValues() const {
    return {orgId, latestSeq, lastSyncedAt};
}

// Columns are looked up by name, so a SELECT * works whatever order the table has them in. The
// braces still fill the struct by position, in the order its fields are declared.
SyncCursorRecord SyncCursorRecord::fromRow(const Row& row) {
    return {row.requiredText("org_id"), row.requiredInteger("latest_seq"),
            row.requiredText("last_synced_at")};
}

// ---- content_items ----

const RecordTable& ContentItemRecord::table() {
    // With 22 columns this is the list that is easiest to put out of step. Its entries pair one to
    // one with databaseValues(): version, for example, is the fifteenth in both.
    static const RecordTable table(
        "content_items",
        {"id",         "content_id",  "slug",        "type_key",     "title",      "status",
         "priority",   "assigned_to", "body",        "metadata",     "due_date",   "group_key",
         "space_type", "space_id",    "version",     "content_hash", "created_by", "created_at",
         "updated_by", "updated_at",  "archived_at", "org_id"},
        {"id"});
    return table;
}

// Absent optional fields keep their place in the list. Leaving one out would shift the values
// after it into the wrong columns.
StatementArguments ContentItemRecord::databaseValues() const {
    return {id,        contentId, slug,      typeKey,   title,      status,  priority, assignedTo,
            body,      metadata,  dueDate,   groupKey,  spaceType,  spaceId, version,  contentHash,
            createdBy, createdAt, updatedBy, updatedAt, archivedAt, orgId};
}

ContentItemRecord ContentItemRecord::fromRow(const Row& row) {
    // The record is filled by assignment, which ties each column to its field by name. With this
    // many neighbouring texts, a positional list could swap two of them unnoticed.
    ContentItemRecord record;
    record.id = row.requiredText("id");
    record.contentId = row.requiredText("content_id");
    record.slug = row.text("slug");
    record.typeKey = row.requiredText("type_key");
    record.title = row.requiredText("title");
    record.status = row.text("status");
    record.priority = row.text("priority");
    record.assignedTo = row.text("assigned_to");
    record.body = row.text("body");
    record.metadata = row.text("metadata");
    record.dueDate = row.text("due_date");
    record.groupKey = row.text("group_key");
    record.spaceType = row.requiredText("space_type");
    record.spaceId = row.requiredText("space_id");
    // Plain fields such as this one are read with the required form because they cannot express a
    // missing value. The optional fields take text(), whose result can be empty.
    record.version = row.requiredInteger("version");
    record.contentHash = row.text("content_hash");
    record.createdBy = row.text("created_by");
    record.createdAt = row.text("created_at");
    record.updatedBy = row.text("updated_by");
    record.updatedAt = row.text("updated_at");
    record.archivedAt = row.text("archived_at");
    record.orgId = row.text("org_id");
    return record;
}

// ---- spaces ----

const RecordTable& SpaceRecord::table() {
    // The key is the pair of type and id, so one id under two types makes two rows. The
    // organisation is an ordinary column and does not help to tell rows apart.
    static const RecordTable table(
        "spaces",
        {"space_type", "space_id", "space_name", "permission", "slug", "scope_code", "org_id"},
        {"space_type", "space_id"});
    return table;
}

StatementArguments SpaceRecord::databaseValues() const {
    return {spaceType, spaceId, spaceName, permission, slug, scopeCode, orgId};
}

// The two optional reads, slug and scope_code, sit before the required org_id. That is the
// declaration order of the fields, and the braces depend on it.
SpaceRecord SpaceRecord::fromRow(const Row& row) {
    return {row.requiredText("space_type"),
            row.requiredText("space_id"),
            row.requiredText("space_name"),
            row.requiredText("permission"),
            row.text("slug"),
            row.text("scope_code"),
            row.requiredText("org_id")};
}

// ---- members ----

const RecordTable& MemberRecord::table() {
    static const RecordTable table("members",
                                   {"id", "user_id", "org_id", "username", "display_name", "role",
                                    "scope_code", "is_active", "title"},
                                   {"id"});
    return table;
}

// isActive goes in as an integer between two texts, the eighth value for the eighth column,
// is_active.
StatementArguments MemberRecord::databaseValues() const {
    return {id, userId, orgId, username, displayName, role, scopeCode, isActive, title};
}

// Designated initializers name the fields, but C++ still demands them in declaration order. A
// field moved in the struct has to be moved here too, or this stops compiling.
MemberRecord MemberRecord::fromRow(const Row& row) {
    return {.id = row.requiredText("id"),
            .userId = row.text("user_id"),
            .orgId = row.text("org_id"),
            .username = row.requiredText("username"),
            .displayName = row.text("display_name"),
            .role = row.requiredText("role"),
            .scopeCode = row.requiredText("scope_code"),
            .isActive = row.requiredInteger("is_active"),
            .title = row.text("title")};
}

// ---- content_types ----

const RecordTable& ContentTypeRecord::table() {
    // The key is type_key alone and no column names an organisation, so the stored types are
    // shared by all organisations in the database.
    static const RecordTable table(
        "content_types",
        {"type_key", "type_code", "display_name", "icon", "schema", "statuses", "groups"},
        {"type_key"});
    return table;
}

StatementArguments ContentTypeRecord::databaseValues() const {
    return {typeKey, typeCode, displayName, icon, schema, statuses, groups};
}

// The last four columns may be absent and are handed on as the stored text. Nothing is parsed at
// this level.
ContentTypeRecord ContentTypeRecord::fromRow(const Row& row) {
    return {row.requiredText("type_key"),
            row.requiredText("type_code"),
            row.requiredText("display_name"),
            row.text("icon"),
            row.text("schema"),
            row.text("statuses"),
            row.text("groups")};
}

// ---- dirty_files ----

const RecordTable& DirtyFileRecord::table() {
    // With path as the key a file has at most one mark, and marking it again replaces the change
    // type and the time.
    static const RecordTable table("dirty_files", {"path", "change_type", "detected_at"}, {"path"});
    return table;
}

StatementArguments DirtyFileRecord::databaseValues() const {
    return {path, changeType, detectedAt};
}

DirtyFileRecord DirtyFileRecord::fromRow(const Row& row) {
    return {row.requiredText("path"), row.requiredText("change_type"),
            row.requiredText("detected_at")};
}

// ---- content_attachments ----

const RecordTable& ContentAttachmentRecord::table() {
    // These columns are spelled in camel case, unlike those of the other tables. SQL written by
    // hand against this table, such as a filter on downloadStatus, uses the same spelling.
    static const RecordTable table(
        "content_attachments",
        {"id", "contentItemId", "filename", "storagePath", "mimeType", "sizeBytes", "localFilename",
         "downloadStatus", "lastAccessedAt", "syncedAt"},
        {"id"});
    return table;
}

StatementArguments ContentAttachmentRecord::databaseValues() const {
    return {id,        contentItemId, filename,       storagePath,    mimeType,
            sizeBytes, localFilename, downloadStatus, lastAccessedAt, syncedAt};
}

// sizeBytes is read with integer() rather than requiredInteger(), so an unknown size stays absent
// and is not turned into 0.
ContentAttachmentRecord ContentAttachmentRecord::fromRow(const Row& row) {
    return {row.requiredText("id"),       row.requiredText("contentItemId"),
            row.requiredText("filename"), row.requiredText("storagePath"),
            row.text("mimeType"),         row.integer("sizeBytes"),
            row.text("localFilename"),    row.requiredText("downloadStatus"),
            row.text("lastAccessedAt"),   row.requiredText("syncedAt")};
}

// ---- onboarding_state ----

const RecordTable& OnboardingStateRecord::table() {
    // The member's id is the key, so a member has one onboarding row, and saving again overwrites
    // the earlier progress.
    static const RecordTable table(
        "onboarding_state",
        {"member_id", "status", "current_step", "role", "steps_completed", "steps_total",
         "post_onboarding_interactions"},
        {"member_id"});
    return table;
}

StatementArguments OnboardingStateRecord::databaseValues() const {
    return {memberId,
            status,
            currentStep,
            role,
            stepsCompleted,
            stepsTotal,
            postOnboardingInteractions};
}

// The three counters are required. A row has to hold real numbers for them, since the defaults in
// the struct are not used when reading.
OnboardingStateRecord OnboardingStateRecord::fromRow(const Row& row) {
    return {row.requiredText("member_id"),
            row.requiredText("status"),
            row.text("current_step"),
            row.requiredText("role"),
            row.requiredInteger("steps_completed"),
            row.requiredInteger("steps_total"),
            row.requiredInteger("post_onboarding_interactions")};
}

// ---- deleted_content ----

const RecordTable& DeletedContentRecord::table() {
    // A path has one deletion record at most. A later deletion at the same path takes the place of
    // the earlier one.
    static const RecordTable table("deleted_content",
                                   {"path", "content_id", "version", "deleted_at"}, {"path"});
    return table;
}

StatementArguments DeletedContentRecord::databaseValues() const {
    return {path, contentId, version, deletedAt};
}

DeletedContentRecord DeletedContentRecord::fromRow(const Row& row) {
    return {row.requiredText("path"), row.requiredText("content_id"),
            row.requiredInteger("version"), row.requiredText("deleted_at")};
}

// ---- capabilities ----

const RecordTable& CapabilityRecord::table() {
    // The key is the pair of cap_type and slug, so the same slug may appear once under each type.
    static const RecordTable table("capabilities",
                                   {"cap_type", "slug", "display_name", "description", "definition",
                                    "is_active", "sort_order", "space_type", "space_id"},
                                   {"cap_type", "slug"});
    return table;
}

StatementArguments CapabilityRecord::databaseValues() const {
    return {capType,  slug,      displayName, description, definition,
            isActive, sortOrder, spaceType,   spaceId};
}

// The space columns may be absent while is_active and sort_order may not, matching which fields of
// the struct are optional.
CapabilityRecord CapabilityRecord::fromRow(const Row& row) {
    return {row.requiredText("cap_type"),
            row.requiredText("slug"),
            row.requiredText("display_name"),
            row.text("description"),
            row.text("definition"),
            row.requiredInteger("is_active"),
            row.requiredInteger("sort_order"),
            row.text("space_type"),
            row.text("space_id")};
}

}  // namespace tessaline::core
