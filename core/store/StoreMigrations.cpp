#include "core/store/StoreMigrations.h"

#include "platform/sqlite/Schema.h"

namespace tessaline::core {

using platform::Connection;
using platform::TableDefinition;

namespace {

constexpr std::int64_t kTrue = 1;
constexpr std::int64_t kZero = 0;

void createTables(Connection& db) {
    TableDefinition cursors("sync_cursors");
    cursors.column("org_id", "TEXT").primaryKey().notNull();
    cursors.column("latest_seq", "INTEGER").notNull();
    cursors.column("last_synced_at", "TEXT").notNull();
    db.executeScript(cursors.sql());

    TableDefinition items("content_items");
    items.column("id", "TEXT").primaryKey().notNull();
    items.column("content_id", "TEXT").notNull();
    items.column("slug", "TEXT");
    items.column("type_key", "TEXT").notNull();
    items.column("title", "TEXT").notNull();
    items.column("status", "TEXT");
    items.column("priority", "TEXT");
    items.column("assigned_to", "TEXT");
    items.column("body", "TEXT");
    items.column("metadata", "TEXT");
    items.column("due_date", "TEXT");
    items.column("group_key", "TEXT");
    items.column("space_type", "TEXT").notNull();
    items.column("space_id", "TEXT").notNull();
    items.column("version", "INTEGER").notNull();
    items.column("content_hash", "TEXT");
    items.column("created_by", "TEXT");
    items.column("created_at", "TEXT");
    items.column("updated_by", "TEXT");
    items.column("updated_at", "TEXT");
    items.column("archived_at", "TEXT");
    items.column("org_id", "TEXT");
    db.executeScript(items.sql());

    TableDefinition spaces("spaces");
    spaces.column("space_type", "TEXT").notNull();
    spaces.column("space_id", "TEXT").notNull();
    spaces.column("space_name", "TEXT").notNull();
    spaces.column("permission", "TEXT").notNull();
    spaces.column("slug", "TEXT");
    spaces.column("scope_code", "TEXT");
    spaces.column("org_id", "TEXT").notNull();
    spaces.primaryKey({"space_type", "space_id"});
    db.executeScript(spaces.sql());

    TableDefinition members("members");
    members.column("id", "TEXT").primaryKey().notNull();
    members.column("user_id", "TEXT");
    members.column("org_id", "TEXT");
    members.column("username", "TEXT").notNull();
    members.column("display_name", "TEXT");
    members.column("role", "TEXT").notNull();
    members.column("scope_code", "TEXT").notNull();
    members.column("is_active", "INTEGER").notNull().defaults(kTrue);
    db.executeScript(members.sql());

    TableDefinition types("content_types");
    types.column("type_key", "TEXT").primaryKey().notNull();
    types.column("type_code", "TEXT").notNull();
    types.column("display_name", "TEXT").notNull();
    types.column("icon", "TEXT");
    types.column("schema", "TEXT");
    types.column("statuses", "TEXT");
    types.column("groups", "TEXT");
    db.executeScript(types.sql());

    TableDefinition dirty("dirty_files");
    dirty.column("path", "TEXT").primaryKey().notNull();
    dirty.column("change_type", "TEXT").notNull();
    dirty.column("detected_at", "TEXT").notNull();
    db.executeScript(dirty.sql());
}

void createAttachments(Connection& db) {
    TableDefinition attachments("content_attachments");
    attachments.column("id", "TEXT").primaryKey().notNull();
    attachments.column("contentItemId", "TEXT")
        .notNull()
        .references("content_items", "id", "CASCADE");
    attachments.column("filename", "TEXT").notNull();
    attachments.column("storagePath", "TEXT").notNull();
    attachments.column("mimeType", "TEXT");
    attachments.column("sizeBytes", "INTEGER");
    attachments.column("localFilename", "TEXT");
    attachments.column("downloadStatus", "TEXT").notNull().defaults("pending");
    attachments.column("lastAccessedAt", "DATETIME");
    attachments.column("syncedAt", "DATETIME").notNull();
    db.executeScript(attachments.sql());
    db.executeScript(platform::createIndexSql("idx_attachments_content_item", "content_attachments",
                                              {"contentItemId"}));
    db.executeScript(platform::createIndexSql("idx_attachments_status", "content_attachments",
                                              {"downloadStatus"}));
}

void createOnboardingState(Connection& db) {
    TableDefinition onboarding("onboarding_state");
    onboarding.column("member_id", "TEXT").primaryKey().notNull();
    onboarding.column("status", "TEXT").notNull().defaults("pending");
    onboarding.column("current_step", "TEXT");
    onboarding.column("role", "TEXT").notNull();
    onboarding.column("steps_completed", "INTEGER").notNull().defaults(kZero);
    onboarding.column("steps_total", "INTEGER").notNull().defaults(kZero);
    onboarding.column("post_onboarding_interactions", "INTEGER").notNull().defaults(kZero);
    db.executeScript(onboarding.sql());
}

void createDeletedContent(Connection& db) {
    TableDefinition deleted("deleted_content");
    deleted.column("path", "TEXT").primaryKey().notNull();
    deleted.column("content_id", "TEXT").notNull();
    deleted.column("version", "INTEGER").notNull();
    deleted.column("deleted_at", "TEXT").notNull();
    db.executeScript(deleted.sql());
}

void createCapabilities(Connection& db) {
    TableDefinition capabilities("capabilities");
    capabilities.column("cap_type", "TEXT").notNull();
    capabilities.column("slug", "TEXT").notNull();
    capabilities.column("display_name", "TEXT").notNull();
    capabilities.column("description", "TEXT");
    capabilities.column("definition", "TEXT");
    capabilities.column("is_active", "INTEGER").notNull().defaults(kTrue);
    capabilities.column("sort_order", "INTEGER").notNull().defaults(kZero);
    capabilities.column("space_type", "TEXT");
    capabilities.column("space_id", "TEXT");
    capabilities.primaryKey({"cap_type", "slug"});
    db.executeScript(capabilities.sql());
}

// The versions of items this program made by its own uploads. No longer
// read or written: the sent uploads answer what they did, per file. Kept so
// that every store file goes through the same steps.
void createOwnVersions(Connection& db) {
    TableDefinition own("own_versions");
    own.column("id", "TEXT").primaryKey().notNull();
    own.column("since", "INTEGER").notNull();
    own.column("up_to", "INTEGER").notNull();
    db.executeScript(own.sql());
}

// The member's title, which the workspace guide shows.
void addMemberTitle(Connection& db) {
    db.executeScript("ALTER TABLE members ADD COLUMN title TEXT");
}

// Per item, the hash of the bytes this program last wrote into its file or
// sent from it: what tells an unsent edit from a file merely behind its row.
void createFileBases(Connection& db) {
    TableDefinition bases("file_bases");
    bases.column("id", "TEXT").primaryKey().notNull();
    bases.column("hash", "TEXT").notNull();
    db.executeScript(bases.sql());
}

// The folder given to each space, kept apart from the space rows, which every
// sync replaces: a folder stays with its space, also while the space is not
// listed, and is never given to another.
void createSpaceFolders(Connection& db) {
    TableDefinition folders("space_folders");
    folders.column("org_id", "TEXT").notNull();
    folders.column("space_type", "TEXT").notNull();
    folders.column("space_id", "TEXT").notNull();
    folders.column("space_name", "TEXT").notNull();
    folders.column("folder", "TEXT").notNull();
    folders.primaryKey({"org_id", "space_type", "space_id"});
    db.executeScript(folders.sql());
    db.executeScript(
        "CREATE UNIQUE INDEX idx_space_folders_folder ON space_folders "
        "(org_id, space_type, folder)");
}

// The folder a space's files are still in while they move to the folder its
// new name gives.
void addSpaceFolderMoves(Connection& db) {
    db.executeScript("ALTER TABLE space_folders ADD COLUMN moving_from TEXT");
}

// The folder given to each organisation, so that a new name the cloud gives
// it moves the folder instead of starting a second one.
void createOrganizationFolders(Connection& db) {
    TableDefinition folders("organization_folders");
    folders.column("org_id", "TEXT").primaryKey().notNull();
    folders.column("folder", "TEXT").notNull();
    folders.column("moving_from", "TEXT");
    db.executeScript(folders.sql());
}

// A space has one record, the folder its files are in. Earlier versions kept
// the records of a space's former types beside it; the one written last is
// the folder the space's files were moved to or named for last.
void keepOneSpaceFolderRecord(Connection& db) {
    db.executeScript(
        "DELETE FROM space_folders WHERE rowid NOT IN (SELECT max(rowid) FROM space_folders "
        "GROUP BY org_id, space_id)");
}

// Per item, the last upload the cloud accepted: what was sent, from which
// file, on which version, and the version it became. A later file is judged
// by it rather than by the item's versions alone.
void createSentUploads(Connection& db) {
    TableDefinition sent("sent_uploads");
    sent.column("id", "TEXT").primaryKey().notNull();
    sent.column("hash", "TEXT").notNull();
    sent.column("path", "TEXT").notNull();
    sent.column("based_on", "INTEGER").notNull();
    sent.column("version", "INTEGER").notNull();
    db.executeScript(sent.sql());
}

// Each new file's creation from before its request until a while after its
// reply: a file found again is told as that creation's by it.
void createCreationRecords(Connection& db) {
    TableDefinition creations("creation_records");
    creations.column("key", "TEXT").primaryKey().notNull();
    creations.column("org_id", "TEXT").notNull();
    creations.column("path", "TEXT").notNull();
    creations.column("device", "INTEGER").notNull();
    creations.column("inode", "INTEGER").notNull();
    creations.column("hash", "TEXT").notNull();
    creations.column("type_key", "TEXT").notNull();
    creations.column("title", "TEXT").notNull();
    creations.column("sent_at", "TEXT").notNull();
    creations.column("item_id", "TEXT");
    creations.column("content_id", "TEXT");
    creations.column("version", "INTEGER");
    creations.column("replied_at", "TEXT");
    db.executeScript(creations.sql());
}

}  // namespace

platform::Migrator storeMigrator() {
    platform::Migrator migrator;
    migrator.registerMigration("v1_create_tables", createTables);
    migrator.registerMigration("v2_attachment_sync", createAttachments);
    migrator.registerMigration("v3_onboarding_state", createOnboardingState);
    migrator.registerMigration("v4_delete_tracking", createDeletedContent);
    migrator.registerMigration("v5_capabilities", createCapabilities);
    migrator.registerMigration("v6_own_versions", createOwnVersions);
    migrator.registerMigration("v7_member_title", addMemberTitle);
    migrator.registerMigration("v8_file_bases", createFileBases);
    migrator.registerMigration("v9_space_folders", createSpaceFolders);
    migrator.registerMigration("v10_space_folder_moves", addSpaceFolderMoves);
    migrator.registerMigration("v11_organization_folders", createOrganizationFolders);
    migrator.registerMigration("v12_one_space_folder_record", keepOneSpaceFolderRecord);
    migrator.registerMigration("v13_sent_uploads", createSentUploads);
    migrator.registerMigration("v14_creation_records", createCreationRecords);
    return migrator;
}

}  // namespace tessaline::core
