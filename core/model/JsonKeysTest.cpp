// Every key of every JSON type, one by one: each is read and written under its
// name, a required key fails when missing or null, an optional one reads as
// absent and is left out when written, and a value of the wrong kind fails
// under any key.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/model/CapabilityDefinition.h"
#include "core/model/ChangeLogEntry.h"
#include "core/model/ContentAttachment.h"
#include "core/model/ContentItem.h"
#include "core/model/ContentTypeDefinition.h"
#include "core/model/ContentTypePermission.h"
#include "core/model/LocalAttachment.h"
#include "core/model/OnboardingInfo.h"
#include "core/model/OrgMember.h"
#include "core/model/Organization.h"
#include "core/model/PinnedContentType.h"
#include "core/model/Profile.h"
#include "core/model/RegistryData.h"
#include "core/model/Space.h"
#include "core/model/SpaceMember.h"
#include "core/model/SyncStateResponse.h"
#include "core/model/TeamMember.h"
#include "core/model/TeamMemberSpace.h"
#include "testing/support/ModelTesting.h"

namespace tessaline::core {
namespace {

using platform::DecodingError;
using platform::Json;

// Two different UUIDs let a sample give neighbouring ids distinct values, so an exchange of the
// two shows up. They are in upper case because that is how UUIDs are written back.
const char* const kA = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const char* const kB = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
// Has the milliseconds that the standard date coding writes, so the text comes back unchanged.
const char* const kDate = "2024-01-02T03:04:05.678Z";

// A value of another JSON kind than `value`.
Json wrongKind(const Json& value) {
    // Dates and UUIDs are strings in JSON too, so they also get a number here and must fail by
    // kind before their text is parsed.
    if (value.is_string())
        return 5;
    // The text looks like a number, which shows that text is not converted for a number or boolean
    // key.
    if (value.is_boolean() || value.is_number())
        return "1";
    // A list is replaced by an empty object, and an object below by an empty list, so only the
    // kind can cause the failure and not some element.
    if (value.is_array())
        return Json::object();
    // What arrives here is an object, since no sample holds a null at its top level.
    return Json::array();
}

// `full` holds every key of T with a valid value. Keys in `free` hold free
// JSON values, which take any kind.
template <typename T>
void checkEveryKey(const Json& full, const std::set<std::string>& required,
                   const std::set<std::string>& free = {}) {
    // Adds the sample to the message of a failure below, which tells the types apart as they all
    // share this code.
    SCOPED_TRACE(full.dump());
    // A key that decode or encode forgets or misspells is lost on the way, and the two sides then
    // differ.
    EXPECT_EQ(T::fromJson(full).toJson(), full);
    // Each pass changes one key in fresh copies of the sample, so an error can only come from that
    // key.
    for (const auto& [key, value] : full.items()) {
        Json missing = full;
        missing.erase(key);
        Json null = full;
        null[key] = nullptr;
        // The two failures must be told apart: a missing key gives keyNotFound and a null one
        // valueNotFound, both with the key as path.
        if (required.count(key)) {
            testsupport::expectDecodingFailure<T>(missing.dump(), DecodingError::Kind::keyNotFound,
                                                  key);
            testsupport::expectDecodingFailure<T>(null.dump(), DecodingError::Kind::valueNotFound,
                                                  key);
        } else {
            EXPECT_EQ(T::fromJson(missing).toJson(), missing) << key;
            // The result is compared with missing, not with null, because a null key is dropped on
            // writing. With size_bytes set to null, the attachment comes back without size_bytes.
            EXPECT_EQ(T::fromJson(null).toJson(), missing) << key;
        }
        // A free value has no wrong kind: a schema given as [] instead of an object is still
        // valid.
        if (!free.count(key)) {
            Json wrong = full;
            wrong[key] = wrongKind(value);
            testsupport::expectDecodingFailure<T>(wrong.dump(), DecodingError::Kind::typeMismatch,
                                                  key);
        }
    }
    // The loop visits only the keys of the sample, so a required name that is misspelt or absent
    // from it would otherwise go unchecked.
    for (const auto& key : required)
        EXPECT_TRUE(full.contains(key)) << key;
}

// Holds all 22 keys, since checkEveryKey can test only what the sample contains. The sync state
// reply below nests it as well.
Json contentItem() {
    return {{"id", kA},
            {"content_id", "TSK-GRO-000001"},
            {"slug", "ship-it"},
            {"type_key", "task"},
            {"title", "Ship it"},
            {"status", "open"},
            {"priority", "high"},
            {"assigned_to", kB},
            {"body", "# Body\n"},
            {"metadata", {{"n", 1}, {"list", {1.5, nullptr}}}},
            {"due_date", kDate},
            {"group_key", "g"},
            {"space_type", "unit"},
            {"space_id", kB},
            {"version", 4},
            {"content_hash", "abc"},
            {"created_by", kA},
            {"created_at", kDate},
            {"updated_by", kB},
            {"updated_at", kDate},
            {"archived_at", kDate},
            {"idempotency_key", kA}};
}

TEST(JsonKeysTest, ContentItem) {
    // Keys not named here are checked as optional, which for this type is the other 15.
    checkEveryKey<ContentItem>(contentItem(), {"id", "content_id", "type_key", "title",
                                               "space_type", "space_id", "version"});
}

Json contentAttachment() {
    return {{"id", kA},
            {"content_item_id", kB},
            {"filename", "a.pdf"},
            {"storage_path", "org/a.pdf"},
            {"mime_type", "application/pdf"},
            {"size_bytes", 1024}};
}

TEST(JsonKeysTest, Attachments) {
    const std::set<std::string> required{"id", "content_item_id", "filename", "storage_path"};
    checkEveryKey<ContentAttachment>(contentAttachment(), required);
    // A local attachment has the cloud's keys and four more on the same level, so the sample is
    // extended and not nested. Of the four, download_status and synced_at are required.
    Json local = contentAttachment();
    local["local_filename"] = "a.pdf";
    local["download_status"] = "downloaded";
    local["last_accessed_at"] = kDate;
    local["synced_at"] = kDate;
    auto localRequired = required;
    localRequired.insert({"download_status", "synced_at"});
    checkEveryKey<LocalAttachment>(local, localRequired);
}

Json organization() {
    return {{"id", kA},
            {"name", "Acme"},
            {"slug", "acme"},
            {"ai_name", "Ada"},
            {"onboarding_complete", true},
            {"created_at", kDate}};
}

Json orgMember() {
    // is_active is false here, and a present false must be written back and not be taken for an
    // absent value.
    return {{"id", kA},           {"user_id", kB},         {"org_id", kA},   {"role", "admin"},
            {"username", "ada"},  {"display_name", "Ada"}, {"title", "CTO"}, {"scope_code", "ADA"},
            {"joined_at", kDate}, {"is_active", false}};
}

Json teamMemberSpace() {
    return {{"space_type", "unit"}, {"space_name", "Growth"}, {"permission", "edit"}};
}

TEST(JsonKeysTest, OrganisationAndMembers) {
    checkEveryKey<Organization>(organization(), {"id", "name", "slug"});
    // user_id and org_id are optional for this type, while TeamMember below requires its user_id.
    checkEveryKey<OrgMember>(orgMember(), {"id", "role", "username", "scope_code"});
    checkEveryKey<TeamMemberSpace>(teamMemberSpace(), {"space_type", "space_name", "permission"});
    // user_id and joined_at are plain text in this type: the sample values would fail if they were
    // parsed as a UUID and a date. The braces round teamMemberSpace() make a list with one
    // element.
    checkEveryKey<TeamMember>({{"id", kA},
                               {"user_id", "not-a-uuid"},
                               {"username", "bo"},
                               {"display_name", "Bo"},
                               {"title", "Dev"},
                               {"role", "member"},
                               {"avatar_url", "https://example.invalid/a.png"},
                               {"joined_at", "some day"},
                               {"is_active", true},
                               {"spaces", {teamMemberSpace()}}},
                              {"id", "user_id", "username", "role", "is_active", "spaces"});
    checkEveryKey<Profile>({{"id", kA}, {"display_name", "Ada"}, {"avatar_url", "x"}}, {"id"});
}

// is_root is optional and false, so the round trip shows that false is kept apart from absent.
Json space() {
    return {{"space_type", "unit"}, {"space_id", kA},   {"space_name", "Growth"},
            {"permission", "edit"}, {"slug", "growth"}, {"scope_code", "GRO"},
            {"is_root", false}};
}

Json permission() {
    return {{"space_type", "unit"}, {"space_id", kA}, {"type_key", "task"}, {"min_write", "edit"}};
}

TEST(JsonKeysTest, SpacesAndPermissions) {
    checkEveryKey<Space>(space(), {"space_type", "space_id", "space_name", "permission"});
    checkEveryKey<ContentTypePermission>(permission(),
                                         {"space_type", "space_id", "type_key", "min_write"});
    checkEveryKey<SpaceMember>(
        {{"user_id", kB}, {"space_type", "unit"}, {"space_id", kA}, {"permission", "view"}},
        {"user_id", "space_type", "space_id", "permission"});
}

// The empty groups list must come back as [], not disappear. The two free values hold an object
// and a mixed list, so both container kinds are tried.
Json contentType() {
    return {{"type_key", "task"},
            {"type_code", "TSK"},
            {"display_name", "Task"},
            {"icon", "check"},
            {"schema", {{"type", "object"}}},
            {"statuses", {"open", "done"}},
            {"groups", Json::array()},
            {"field_definitions", {1, "two"}}};
}

// The space_id is no UUID and must still round-trip, so switching the field to a parsed UUID would
// fail here.
Json capability() {
    return {{"cap_type", "agent"}, {"slug", "s"},          {"display_name", "S"},
            {"description", "d"},  {"definition", "def"},  {"is_active", true},
            {"sort_order", 2},     {"space_type", "unit"}, {"space_id", "not-a-uuid"}};
}

Json pinnedType() {
    return {{"type_key", "task"}, {"sort_order", 1}, {"is_org_wide", true}};
}

TEST(JsonKeysTest, Registry) {
    // The last set exempts the two free values from the wrong-kind step only; their missing and
    // null forms are still checked.
    checkEveryKey<ContentTypeDefinition>(contentType(), {"type_key", "type_code", "display_name"},
                                         {"schema", "field_definitions"});
    checkEveryKey<CapabilityDefinition>(capability(), {"cap_type", "slug", "display_name"});
    checkEveryKey<PinnedContentType>(pinnedType(), {"type_key", "sort_order", "is_org_wide"});
    // With no required keys, either list may be missing or null, but a list replaced by an object
    // still fails.
    checkEveryKey<RegistryData>(
        {{"content_types", {contentType()}}, {"capabilities", {capability()}}}, {});
}

// Both old space keys are filled, with an id that differs from the new space's, so mixing up the
// two ids would be noticed.
Json changeLogEntry() {
    return {{"seq", 7},           {"operation", "move"},
            {"item_id", kA},      {"space_type", "unit"},
            {"space_id", kB},     {"old_space_type", "project"},
            {"old_space_id", kA}, {"changed_at", kDate}};
}

// The last count is zero and its key is required, so a zero must be written and not be treated as
// empty.
Json onboarding() {
    return {{"status", "in_progress"}, {"current_step", "invite"},
            {"role", "lead"},          {"steps_completed", 2},
            {"steps_total", 5},        {"post_onboarding_interactions", 0}};
}

TEST(JsonKeysTest, SyncStateReply) {
    checkEveryKey<ChangeLogEntry>(changeLogEntry(),
                                  {"seq", "operation", "item_id", "space_type", "space_id"});
    // current_step is the only optional key of the six.
    checkEveryKey<OnboardingInfo>(onboarding(), {"status", "role", "steps_completed", "steps_total",
                                                 "post_onboarding_interactions"});
    // Nests the samples above, so their types are also decoded as parts of a larger reply. Four of
    // the 16 keys are required and the other twelve are removed one at a time. The registry has no
    // capabilities, which tries an absent list inside a nested object. Wrong kinds are put in at
    // the top level only, so the expected path is the bare key.
    checkEveryKey<SyncStateResponse>({{"mode", "changes"},
                                      {"latest_seq", 42},
                                      {"has_more", true},
                                      {"needs_full_sync", false},
                                      {"org", organization()},
                                      {"member", orgMember()},
                                      {"spaces", {space()}},
                                      {"content", {contentItem()}},
                                      {"attachments", {contentAttachment()}},
                                      {"permissions", {permission()}},
                                      {"registry", {{"content_types", {contentType()}}}},
                                      {"pinned_types", {pinnedType()}},
                                      {"page_cursor", "cursor"},
                                      {"onboarding", onboarding()},
                                      {"changes", {changeLogEntry()}},
                                      {"next_since_seq", 43}},
                                     {"mode", "latest_seq", "has_more", "needs_full_sync"});
}

}  // namespace
}  // namespace tessaline::core
