/*
 * Plays the cloud service in memory, so tests can set up content, send it recorded requests and
 * look at what changed. Tests alter state directly through calls such as createItem and
 * archiveItem, while clients go through handle, which picks a handler by method and endpoint and
 * turns refusals thrown further down into error replies. Both routes meet in one store: item
 * writes end in putItem, archiveItem or restoreItem, which set the version and append to
 * changeLog. Sync reads that store back either as a paged snapshot of visible items or as the log
 * entries after a given sequence number.
 */
#include "testing/FakeCloudState.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>

namespace tessaline::testsupport {
namespace {

using platform::Json;
using platform::Uuid;

// Compared as exact text in syncState and registerClient, and sent back as required_version when a
// client differs.
constexpr const char* kProtocolVersion = "1.0";
// Page size for syncState when the query has no limit; search has its own default of 20.
constexpr std::int64_t kDefaultLimit = 500;

// A request the service refuses with 400 and this message.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when a refusal needs a status other than 400 or extra keys in its body, as with 403, 409
// and 426. It does not derive from std::exception, so handle needs a separate catch for it.
struct Refusal {
    int status;
    Json body;
};

FakeReply reply(int status, const Json& body) {
    return {status, body.dump()};
}

FakeReply errorReply(int status, const std::string& error, const std::string& message) {
    return reply(status, Json{{"error", error}, {"message", message}});
}

const platform::DateCoding& dates() {
    return platform::DateCoding::standard();
}

// Starts from an explicit array, so an empty vector is written as [] and not as null.
template <typename T>
Json jsonList(const std::vector<T>& values) {
    Json list = Json::array();
    for (const T& value : values)
        list.push_back(value.toJson(dates()));
    return list;
}

// The caller chooses whether the stored item goes along: upsert sends it with the conflict, while
// archive, restore and move send just the version.
Json conflictBody(const core::ContentItem& stored, bool withContent) {
    Json body{{"error", "version_conflict"},
              {"message", "Version conflict on " + stored.contentId},
              {"current_version", stored.version}};
    if (withContent)
        body["current_content"] = stored.toJson(dates());
    return body;
}

Json upsertResult(const core::ContentItem& item) {
    Json result{{"id", item.id.upper()},
                {"content_id", item.contentId},
                {"status", item.status.value_or("")},
                {"version", item.version}};
    // The slug key is left out when the item has none, whereas status is written either way.
    if (item.slug)
        result["slug"] = *item.slug;
    return result;
}

// Cuts the clock down to whole milliseconds, the same precision registerClient prints with three
// fraction digits.
platform::Instant now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now());
}

// The client must leave absent values out rather than send null, and must
// not send keys the service does not know.
void checkKeys(const Json& object, const std::set<std::string>& allowed, const std::string& what) {
    // This test must come first, because the loop below walks key and value pairs and so needs an
    // object.
    if (!object.is_object())
        throw BadRequest(what + " is not an object");
    for (const auto& [key, value] : object.items()) {
        if (!allowed.count(key))
            throw BadRequest(what + " has unknown key " + key);
        if (value.is_null())
            throw BadRequest(what + " has null under " + key);
    }
}

Uuid parseUuid(const std::string& text, const std::string& what) {
    auto uuid = Uuid::parse(text);
    if (!uuid)
        throw BadRequest(what + " is not a UUID: " + text);
    return *uuid;
}

// Accepts the text only if the whole of it is one integer. For "12x", stoll reads 12 and sets used
// to 2, which differs from the size 3, so the text is refused.
std::int64_t parseInteger(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        std::int64_t value = std::stoll(text, &used);
        // A mismatch leaves the try block without returning and reaches the same throw as a stoll
        // failure, such as no digits or a value out of range. Both therefore end as a 400.
        if (used == text.size())
            return value;
    } catch (...) {
    }
    throw BadRequest(what + " is not an integer: " + text);
}

// Joins runs of letters and digits with single dashes. A separator only sets a flag, and the dash
// is written when the next letter or digit arrives, so none appears at either end: "Hello, World!"
// gives "hello-world". A title without any such character gives an empty slug, which callers leave
// unset.
std::string slugOf(const std::string& title) {
    std::string slug;
    bool dash = false;
    // The unsigned type matters: passing a negative char to isalnum or tolower is undefined.
    for (unsigned char c : title) {
        if (std::isalnum(c)) {
            if (dash && !slug.empty())
                slug += '-';
            slug += static_cast<char>(std::tolower(c));
            dash = false;
        } else {
            dash = true;
        }
    }
    return slug;
}

}  // namespace

FakeCloudState::FakeCloudState() {
    // The organisation has to be set before the member, which copies its id.
    organization = core::Organization{Uuid::random(), "Acme", "acme", std::nullopt, true, now()};
    member = core::OrgMember{Uuid::random(), Uuid::random(), organization.id, "admin", "tester",
                             "Test Member",  std::nullopt,   "TST",           now(),   true};
}

// ---- state changes made by tests ----

void FakeCloudState::log(const std::string& operation, const core::ContentItem& item,
                         const core::Space* oldSpace) {
    // Raises latestSeq first and gives the entry that number, so numbers grow in log order and
    // latestSeq matches the newest entry. The entry holds the item's space as it is after the
    // change; callers must therefore update the item before logging.
    core::ChangeLogEntry entry{++latestSeq,  operation,    item.id,      item.spaceType,
                               item.spaceId, std::nullopt, std::nullopt, now()};
    // The old space is filled in just for moves, the one case where putItem passes it.
    if (oldSpace) {
        entry.oldSpaceType = oldSpace->spaceType;
        entry.oldSpaceId = oldSpace->spaceId;
    }
    changeLog.push_back(std::move(entry));
}

// Builds an id from the first three letters of the type key, in capitals, and a counter padded to
// six digits. "blog_post" gives "BLO-000001", then "BLO-000002". The counter belongs to the prefix
// and not to the type, so types that share their first three letters draw from one sequence and
// their ids stay distinct.
std::string FakeCloudState::nextContentId(const std::string& typeKey) {
    std::string prefix;
    for (char c : typeKey) {
        if (prefix.size() == 3)
            break;
        // Characters that are not letters are skipped and do not count towards the three, so "a1b"
        // gives "AB".
        if (std::isalpha(static_cast<unsigned char>(c))) {
            prefix += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (prefix.empty())
        prefix = "ITM";
    std::string number = std::to_string(++contentCounters_[prefix]);
    // The padding is worked out only below six digits, since the unsigned subtraction would wrap
    // for longer numbers; those are written in full.
    return prefix + "-" + std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number;
}

// Builds a first version in the member's name and stores it through putItem, so it is logged as a
// create. The space is not looked up in spaces, but an item whose space is absent there stays out
// of snapshots, change pages and search.
core::ContentItem FakeCloudState::createItem(const core::Space& space, const std::string& typeKey,
                                             const std::string& title,
                                             const std::optional<std::string>& status,
                                             const std::optional<std::string>& body) {
    core::ContentItem item{};
    item.id = Uuid::random();
    item.contentId = nextContentId(typeKey);
    std::string slug = slugOf(title);
    if (!slug.empty())
        item.slug = slug;
    item.typeKey = typeKey;
    item.title = title;
    item.status = status;
    item.body = body;
    item.spaceType = space.spaceType;
    item.spaceId = space.spaceId;
    item.version = 1;
    item.createdBy = member.userId;
    item.createdAt = now();
    item.updatedBy = member.userId;
    item.updatedAt = item.createdAt;
    return putItem(std::move(item));
}

// Inserts or replaces by id, logs the change and returns the item as stored. Callers should use
// the returned copy, because the version may differ from the one they passed in.
core::ContentItem FakeCloudState::putItem(core::ContentItem item) {
    auto existing = items_.find(item.id);
    if (existing == items_.end()) {
        if (item.version < 1)
            item.version = 1;
        // itemOrder_ gets each id once, at insertion, and must stay in step with items_: the
        // readers walk the order and look up every id with at().
        itemOrder_.push_back(item.id);
        items_.emplace(item.id, item);
        log("create", item);
        return item;
    }
    // Has to run before the assignment below, which overwrites the old space id. The result stays
    // null when the space is unchanged or the old one is no longer in spaces, and the change is
    // then logged as an update.
    const core::Space* oldSpace =
        existing->second.spaceId != item.spaceId ? findSpace(existing->second.spaceId) : nullptr;
    // Makes the version grow on every replacement while letting a test jump ahead. With version 4
    // stored, an incoming 4 becomes 5 and an incoming 9 stays 9.
    item.version = std::max(item.version, existing->second.version + 1);
    existing->second = item;
    log(oldSpace ? "move" : "update", item, oldSpace);
    return item;
}

// Marks the item and keeps it in the store, so the change log can still refer to it. Each call
// raises the version by one, even if the item is already archived. An unknown id throws
// out_of_range, which handle does not catch; archiveOrRestore checks for the item beforehand.
core::ContentItem FakeCloudState::archiveItem(const Uuid& id) {
    auto found = items_.find(id);
    if (found == items_.end())
        throw std::out_of_range("FakeCloud: no item " + id.upper());
    found->second.archivedAt = now();
    found->second.updatedAt = found->second.archivedAt;
    ++found->second.version;
    log("archive", found->second);
    return found->second;
}

// Clears the archive mark, which brings the item back into snapshots and search, and counts as a
// new version like any other change.
core::ContentItem FakeCloudState::restoreItem(const Uuid& id) {
    auto found = items_.find(id);
    if (found == items_.end())
        throw std::out_of_range("FakeCloud: no item " + id.upper());
    found->second.archivedAt.reset();
    found->second.updatedAt = now();
    ++found->second.version;
    log("restore", found->second);
    return found->second;
}

// Returns copies in the order of creation, archived items included.
std::vector<core::ContentItem> FakeCloudState::items() const {
    std::vector<core::ContentItem> list;
    for (const Uuid& id : itemOrder_)
        list.push_back(items_.at(id));
    return list;
}

const core::ContentItem* FakeCloudState::findItem(const Uuid& id) const {
    auto found = items_.find(id);
    return found == items_.end() ? nullptr : &found->second;
}

// Returns a pointer into the spaces vector, so it is good only until that vector is changed.
// Besides looking up details, a null result is how the readers decide that an item is hidden.
const core::Space* FakeCloudState::findSpace(const Uuid& id) const {
    for (const core::Space& space : spaces) {
        if (space.spaceId == id)
            return &space;
    }
    return nullptr;
}

// Leaves the items of the space in the store. They drop out of snapshotPage, changesPage and
// search because findSpace no longer finds their space, and they reappear if the space is added
// again with the same id.
void FakeCloudState::removeSpace(const Uuid& id) {
    std::erase_if(spaces, [&](const core::Space& space) { return space.spaceId == id; });
}

// Keeps the description and the bytes apart, joined by the attachment id. It neither logs a change
// nor raises the item's version, so changesPage lists the new attachment only when some pending
// entry names its item.
core::ContentAttachment FakeCloudState::addAttachment(const Uuid& contentItemId,
                                                      const std::string& filename,
                                                      std::string bytes,
                                                      std::optional<std::string> mimeType) {
    core::ContentAttachment attachment{
        Uuid::random(),
        contentItemId,
        filename,
        organization.id.lower() + "/" + contentItemId.lower() + "/" + filename,
        std::move(mimeType),
        static_cast<std::int64_t>(bytes.size()),
    };
    // The bytes are moved only now, after their size has been read for the description above.
    attachmentBytes[attachment.id] = std::move(bytes);
    attachments_.push_back(attachment);
    return attachment;
}

void FakeCloudState::removeAttachment(const Uuid& id) {
    // Both stores are cleared together, since signedDownload expects bytes for every attachment it
    // finds in the list.
    std::erase_if(attachments_,
                  [&](const core::ContentAttachment& attachment) { return attachment.id == id; });
    attachmentBytes.erase(id);
}

std::vector<core::ContentAttachment> FakeCloudState::attachmentList() const {
    return attachments_;
}

// Keeps the order in which attachments were added, whatever the order of the ids; the set also
// makes repeated ids harmless.
std::vector<core::ContentAttachment> FakeCloudState::attachmentsOf(
    const std::vector<Uuid>& itemIds) const {
    std::set<Uuid> wanted(itemIds.begin(), itemIds.end());
    std::vector<core::ContentAttachment> list;
    for (const auto& attachment : attachments_) {
        if (wanted.count(attachment.contentItemId))
            list.push_back(attachment);
    }
    return list;
}

// ---- requests ----

FakeReply FakeCloudState::handle(const RecordedRequest& request, const std::string& baseURL) {
    try {
        const std::string& endpoint = request.endpoint;
        const std::string& method = request.method;
        // Signed download links keep their full path with a leading slash, unlike the other
        // endpoints, which are matched by bare name.
        if (endpoint.starts_with("/storage/v1/object/sign/") && method == "GET") {
            return signedDownload(request);
        }
        if (method == "GET" && endpoint == "sync-state")
            return syncState(request);
        if (method == "GET" && endpoint == "members")
            return members(request);
        if (method == "GET" && endpoint == "my-orgs")
            return myOrgs();
        if (method == "GET" && endpoint == "search")
            return search(request);
        if (method == "GET" && endpoint.starts_with("attachment-url/")) {
            return attachmentURL(endpoint.substr(std::string("attachment-url/").size()), baseURL);
        }
        // Must stand before the general POST branch, whose JSON content type check would refuse a
        // multipart upload.
        if (method == "POST" && endpoint == "upload-attachment")
            return uploadAttachment(request);
        if (method == "POST") {
            if (request.header("Content-Type") != "application/json") {
                throw BadRequest("Content-Type must be application/json");
            }
            if (endpoint == "upsert-content")
                return upsert(request.json());
            if (endpoint == "archive-content")
                return archiveOrRestore(request.json(), true);
            if (endpoint == "restore-content")
                return archiveOrRestore(request.json(), false);
            if (endpoint == "move-content")
                return move(request.json());
            if (endpoint == "register-client")
                return registerClient(request.json());
        }
        // Also reached by a known endpoint called with the wrong method, which gets 404 as well.
        return errorReply(404, "not_found", "No such endpoint: " + method + " " + endpoint);
    } catch (const BadRequest& error) {
        return errorReply(400, "invalid_request", error.what());
    } catch (const platform::DecodingError& error) {
        return errorReply(400, "invalid_request", error.what());
    } catch (const Refusal& refusal) {
        return reply(refusal.status, refusal.body);
    }
}

// Text that is not a UUID gives 400 through parseUuid, while a well-formed id of another
// organisation gives 403.
void FakeCloudState::checkOrg(const std::string& orgId) const {
    if (parseUuid(orgId, "org_id") != organization.id) {
        throw Refusal{
            403, Json{{"error", "forbidden"}, {"message", "Not a member of this organisation"}}};
    }
}

// Checks the query, then chooses the kind of page: since_seq leads to changesPage, and its absence
// to a snapshot that starts at page_cursor or at the beginning.
FakeReply FakeCloudState::syncState(const RecordedRequest& request) {
    const std::set<std::string> known = {"org_id", "protocol_version", "since_seq", "page_cursor",
                                         "limit"};
    for (const auto& item : request.query) {
        if (!known.count(item.name))
            throw BadRequest("unknown query item " + item.name);
    }
    checkOrg(request.queryValue("org_id").value_or(""));
    // queryValue returns an optional, so a missing protocol_version compares unequal and is
    // refused with 426 too.
    if (request.queryValue("protocol_version") != kProtocolVersion) {
        throw Refusal{426, Json{{"error", "protocol_mismatch"},
                                {"message", "Client protocol is not supported"},
                                {"required_version", kProtocolVersion}}};
    }
    std::int64_t limit = kDefaultLimit;
    if (auto text = request.queryValue("limit"))
        limit = parseInteger(*text, "limit");
    // changesPage relies on a positive limit: it shrinks its list to that size and then reads the
    // last entry.
    if (limit <= 0)
        throw BadRequest("limit must be positive");

    auto since = request.queryValue("since_seq");
    auto cursor = request.queryValue("page_cursor");
    if (since && cursor)
        throw BadRequest("since_seq and page_cursor exclude each other");
    if (since)
        return changesPage(parseInteger(*since, "since_seq"), limit);
    std::int64_t offset = 0;
    if (cursor) {
        if (!cursor->starts_with("offset-"))
            throw BadRequest("bad page_cursor");
        // Skips the seven characters of "offset-", so "offset-500" starts at position 500.
        // snapshotPage writes the cursor in the same form, and the two must change together.
        offset = parseInteger(cursor->substr(7), "page_cursor");
    }
    return snapshotPage(offset, limit, !cursor);
}

// Pages through the items that are not archived and whose space exists. With 1200 of them and a
// limit of 500, the pages end at 500, 1000 and 1200; the last one has has_more false and no
// cursor.
FakeReply FakeCloudState::snapshotPage(std::int64_t offset, std::int64_t limit, bool first) {
    std::vector<Uuid> visible;
    for (const Uuid& id : itemOrder_) {
        const core::ContentItem& item = items_.at(id);
        if (!item.archivedAt && findSpace(item.spaceId))
            visible.push_back(id);
    }
    auto total = static_cast<std::int64_t>(visible.size());
    std::int64_t end = std::min(total, offset + limit);
    std::vector<Uuid> page;
    Json content = Json::array();
    // An offset past the end is cut to total, so the loop does not run and the client gets an
    // empty last page instead of an error.
    for (std::int64_t i = std::min(offset, total); i < end; ++i) {
        page.push_back(visible[i]);
        content.push_back(items_.at(visible[i]).toJson(dates()));
    }
    Json attachments = jsonList(attachmentsOf(page));

    Json body{{"mode", "full"},
              {"latest_seq", latestSeq},
              {"has_more", end < total},
              {"needs_full_sync", false}};
    // Organisation, member, spaces and the optional settings go out with the first page alone, so
    // a client has to keep them while it fetches the rest. Optional parts that a test has not set
    // are left out.
    if (first) {
        body["org"] = organization.toJson(dates());
        body["member"] = member.toJson(dates());
        body["spaces"] = jsonList(spaces);
        if (permissions)
            body["permissions"] = jsonList(*permissions);
        if (registry)
            body["registry"] = registry->toJson(dates());
        if (pinnedTypes)
            body["pinned_types"] = jsonList(*pinnedTypes);
        if (onboarding)
            body["onboarding"] = onboarding->toJson(dates());
    }
    body["content"] = content;
    body["attachments"] = attachments;
    if (end < total)
        body["page_cursor"] = "offset-" + std::to_string(end);
    return reply(200, body);
}

// Returns the log entries after sinceSeq together with the items they name. Unlike a snapshot it
// includes archived items, which is how a client hears of an archive.
FakeReply FakeCloudState::changesPage(std::int64_t sinceSeq, std::int64_t limit) {
    // A test sets this flag to make the service turn down incremental sync; the log is then not
    // read and no changes are sent.
    if (needsFullSync) {
        return reply(200, Json{{"mode", "incremental"},
                               {"latest_seq", latestSeq},
                               {"has_more", false},
                               {"needs_full_sync", true}});
    }
    std::vector<const core::ChangeLogEntry*> pending;
    for (const auto& entry : changeLog) {
        // Judges an entry by the space the item was in after that change, and drops it if that
        // space is gone.
        if (entry.seq > sinceSeq && findSpace(entry.spaceId))
            pending.push_back(&entry);
    }
    // Must be worked out before the list is cut, as afterwards its size no longer shows that
    // entries were left over.
    bool hasMore = static_cast<std::int64_t>(pending.size()) > limit;
    if (hasMore)
        pending.resize(limit);

    Json changes = Json::array();
    Json content = Json::array();
    std::vector<Uuid> named;
    for (const auto* entry : pending) {
        changes.push_back(entry->toJson(dates()));
        // An item goes into content once however many entries name it, and in its present state,
        // not as it was at each change.
        if (std::find(named.begin(), named.end(), entry->itemId) == named.end()) {
            named.push_back(entry->itemId);
            content.push_back(items_.at(entry->itemId).toJson(dates()));
        }
    }
    Json attachments = jsonList(attachmentsOf(named));
    Json spaceList = jsonList(spaces);

    Json body{{"mode", "incremental"},      {"latest_seq", latestSeq}, {"has_more", hasMore},
              {"needs_full_sync", false},   {"spaces", spaceList},     {"content", content},
              {"attachments", attachments}, {"changes", changes}};
    // The next page starts after the last entry sent, not after latest_seq. With entries 5, 6 and
    // 9 pending and a limit of 2, this is 6, and the following request then finds 9.
    if (hasMore)
        body["next_since_seq"] = pending.back()->seq;
    return reply(200, body);
}

// Goes over the entries three times: first their shape, then their versions, then the writes.
// Problems found in the first two passes refuse the whole request, while refusals in the third are
// reported per entry and leave the others to proceed.
FakeReply FakeCloudState::upsert(const Json& body) {
    checkKeys(body, {"org_id", "items"}, "upsert request");
    platform::ObjectReader request(body, dates());
    checkOrg(request.string("org_id"));
    std::vector<platform::ValueReader> entries = request.required("items").asArray();

    const std::set<std::string> itemKeys = {
        "id",       "expected_version", "space_type", "space_id",       "type_key",
        "title",    "status",           "priority",   "assigned_to",    "body",
        "metadata", "due_date",         "group_key",  "idempotency_key"};
    for (const auto& entry : entries) {
        checkKeys(entry.json(), itemKeys, entry.path());
        if (auto due = entry.asObject().optionalString("due_date")) {
            // Request dates are whole seconds in UTC.
            if (!platform::parseISO8601(*due, platform::FractionRule::forbidden) ||
                !due->ends_with("Z")) {
                throw BadRequest(entry.path() +
                                 ".due_date is not a whole-second UTC date: " + *due);
            }
        }
    }
    // A stale version anywhere refuses the whole batch before anything changes.
    for (const auto& entry : entries) {
        platform::ObjectReader item = entry.asObject();
        auto id = item.optionalUuid("id");
        auto expected = item.optionalInt64("expected_version");
        // Entries without an id or an expected version skip this check. An unknown id also passes
        // here and is reported as not_found for its own entry later.
        if (!id || !expected)
            continue;
        const core::ContentItem* stored = findItem(*id);
        if (stored && stored->version != *expected) {
            throw Refusal{409, conflictBody(*stored, true)};
        }
    }

    Json results = Json::array();
    Json errors = Json::array();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        platform::ObjectReader item = entries[index].asObject();
        auto id = item.optionalUuid("id");
        const core::ContentItem* stored = id ? findItem(*id) : nullptr;
        // A refused update names its item, so the client can tell which
        // file was turned down.
        auto refuse = [&](const std::string& error, const std::string& message) {
            // The index is the entry's position in the request, the one way to match an error to
            // an entry when no stored item can be named.
            Json entry{{"index", index}, {"error", error}, {"message", message}};
            if (stored)
                entry["content_id"] = stored->contentId;
            errors.push_back(entry);
        };
        Uuid spaceId = item.uuid("space_id");
        const core::Space* space = findSpace(spaceId);
        std::string title = item.string("title");
        if (!space) {
            refuse("invalid_space", "Space not found");
            continue;
        }
        if (title.empty()) {
            refuse("validation_error", "Title is required");
            continue;
        }
        auto idempotencyKey = item.optionalString("idempotency_key");
        // Clients cannot choose the id of a new item: an id has to name a stored one. From here
        // on, a null stored means a create.
        if (id && !stored) {
            refuse("not_found", "Item not found");
            continue;
        }
        // A repeated create with a known key answers with the item made the first time, at its
        // current version, and writes nothing. Keys sent along with an id play no part.
        if (!id && idempotencyKey && createdByIdempotencyKey_.count(*idempotencyKey)) {
            stored = findItem(createdByIdempotencyKey_.at(*idempotencyKey));
            results.push_back(upsertResult(*stored));
            continue;
        }

        // Starting from the stored copy keeps what the request cannot set, such as the content id,
        // slug, creator and archive mark. The fields below are assigned whether or not the request
        // has them, so an update describes the whole item and is not a patch.
        core::ContentItem next = stored ? *stored : core::ContentItem{};
        next.spaceType = item.string("space_type");
        next.spaceId = spaceId;
        next.typeKey = item.string("type_key");
        next.title = title;
        next.status = item.optionalString("status");
        next.priority = item.optionalString("priority");
        next.assignedTo = item.optionalUuid("assigned_to");
        next.body = item.optionalString("body");
        next.metadata = core::optionalMetadata(item, "metadata");
        next.dueDate = item.optionalDate("due_date");
        next.groupKey = item.optionalString("group_key");
        next.updatedBy = member.userId;
        next.updatedAt = now();
        if (!stored) {
            next.id = Uuid::random();
            next.contentId = nextContentId(next.typeKey);
            // The slug is made at creation only; a later change of title leaves it alone.
            std::string slug = slugOf(title);
            if (!slug.empty())
                next.slug = slug;
            next.version = 1;
            next.createdBy = member.userId;
            next.createdAt = next.updatedAt;
            if (idempotencyKey) {
                next.idempotencyKey = parseUuid(*idempotencyKey, "idempotency_key");
                createdByIdempotencyKey_[*idempotencyKey] = next.id;
            }
        }
        // On an update, next still carries the stored version, so putItem raises it by one; it
        // also logs a move if the space differs.
        results.push_back(upsertResult(putItem(next)));
    }
    Json body_{{"items", results}};
    if (!errors.empty())
        body_["errors"] = errors;
    // The status is 200 even when entries were refused, so a client has to look at errors as well.
    return reply(200, body_);
}

FakeReply FakeCloudState::archiveOrRestore(const Json& body, bool archive) {
    checkKeys(body, {"id", "expected_version"}, archive ? "archive request" : "restore request");
    platform::ObjectReader request(body, dates());
    Uuid id = request.uuid("id");
    std::int64_t expected = request.int64("expected_version");
    const core::ContentItem* stored = findItem(id);
    if (!stored)
        return errorReply(404, "not_found", "Item not found");
    // Unlike in upsert, the expected version is required here, and a mismatch is answered before
    // anything is written.
    if (stored->version != expected) {
        return reply(409, conflictBody(*stored, false));
    }
    core::ContentItem saved = archive ? archiveItem(id) : restoreItem(id);
    return reply(200, Json{{"id", saved.id.upper()}, {"version", saved.version}});
}

FakeReply FakeCloudState::move(const Json& body) {
    checkKeys(body, {"id", "expected_version", "target_space_type", "target_space_id"},
              "move request");
    platform::ObjectReader request(body, dates());
    Uuid id = request.uuid("id");
    std::int64_t expected = request.int64("expected_version");
    const core::ContentItem* stored = findItem(id);
    if (!stored)
        return errorReply(404, "not_found", "Item not found");
    const core::Space* target = findSpace(request.uuid("target_space_id"));
    // The id and the type of the target must both fit the same space. This comes before the
    // version check, so a bad target gives 400 even when the version is stale.
    if (!target || target->spaceType != request.string("target_space_type")) {
        return errorReply(400, "invalid_space", "Target space not found");
    }
    if (stored->version != expected) {
        return reply(409, conflictBody(*stored, false));
    }
    core::ContentItem next = *stored;
    next.spaceId = target->spaceId;
    next.spaceType = target->spaceType;
    next.updatedAt = now();
    // putItem raises the version and logs the move with the old space. A move to the space the
    // item is already in still counts as a change, but is logged as an update.
    core::ContentItem saved = putItem(next);
    return reply(200, Json{{"id", saved.id.upper()}, {"version", saved.version}});
}

FakeReply FakeCloudState::members(const RecordedRequest& request) {
    checkOrg(request.queryValue("org_id").value_or(""));
    return reply(200, Json{{"members", jsonList(teamMembers)}});
}

// Records every accepted request body for tests to look at, and gives each machine a lasting
// client id.
FakeReply FakeCloudState::registerClient(const Json& body) {
    checkKeys(body, {"org_id", "machine_id", "client_version", "protocol_version", "os_info"},
              "register request");
    platform::ObjectReader request(body, dates());
    checkOrg(request.string("org_id"));
    std::string machineId = request.string("machine_id");
    std::string protocol = request.string("protocol_version");
    if (protocol != kProtocolVersion) {
        throw Refusal{426, Json{{"error", "protocol_mismatch"},
                                {"message", "Client protocol is not supported"},
                                {"required_version", kProtocolVersion}}};
    }
    // These values are read here for checking only, ahead of the push_back, so a decoding failure
    // refuses the request before it is recorded.
    request.string("client_version");
    request.optionalString("os_info");
    registrations.push_back(body);
    // try_emplace leaves an existing entry alone, so a machine that registers again gets its first
    // id back; the fresh random one is discarded.
    auto [entry, added] = registrationByMachine_.try_emplace(machineId, Uuid::random());
    Json client{{"id", entry->second.upper()},
                {"org_id", organization.id.upper()},
                {"user_id", member.userId.value_or(member.id).upper()},
                {"machine_id", machineId},
                {"client_version", request.string("client_version")},
                {"protocol_version", protocol},
                {"created_at", platform::formatISO8601(now(), platform::FractionDigits::three)},
                {"is_active", true}};
    return reply(200, Json{{"client", client}});
}

// Needs no org_id, since a client calls it to learn which organisation it has. has_client turns
// true after the first accepted registration, from whichever machine.
FakeReply FakeCloudState::myOrgs() {
    Json org{{"org_id", organization.id.upper()},
             {"name", organization.name},
             {"slug", organization.slug},
             {"role", member.role},
             {"has_client", !registrations.empty()}};
    if (organization.onboardingComplete)
        org["onboarding_complete"] = *organization.onboardingComplete;
    return reply(200, Json{{"orgs", Json::array({org})}});
}

// Finds items whose title or body contains the query as one piece of text, ignoring case, in order
// of creation. Every hit gets the same rank, and its title serves as the headline.
FakeReply FakeCloudState::search(const RecordedRequest& request) {
    checkOrg(request.queryValue("org_id").value_or(""));
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    std::string query = lower(request.queryValue("q").value_or(""));
    std::int64_t limit = parseInteger(request.queryValue("limit").value_or("20"), "limit");
    std::int64_t offset = parseInteger(request.queryValue("offset").value_or("0"), "offset");
    auto typeKey = request.queryValue("type_key");
    auto spaceType = request.queryValue("space_type");
    auto spaceId = request.queryValue("space_id");

    std::vector<const core::ContentItem*> hits;
    for (const Uuid& id : itemOrder_) {
        const core::ContentItem& item = items_.at(id);
        if (item.archivedAt || !findSpace(item.spaceId))
            continue;
        if (typeKey && item.typeKey != *typeKey)
            continue;
        if (spaceType && item.spaceType != *spaceType)
            continue;
        if (spaceId && item.spaceId != parseUuid(*spaceId, "space_id"))
            continue;
        // The line break keeps a one-line query from matching across the end of the title and the
        // start of the body.
        std::string text = lower(item.title + "\n" + item.body.value_or(""));
        if (text.find(query) == std::string::npos)
            continue;
        hits.push_back(&item);
    }
    Json results = Json::array();
    // Negative values of offset and limit count as zero. With 45 hits, an offset of 40 and a limit
    // of 20, this sends the last five.
    for (std::int64_t i = std::max<std::int64_t>(offset, 0);
         i < static_cast<std::int64_t>(hits.size()) &&
         results.size() < static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
         ++i) {
        const core::ContentItem& item = *hits[i];
        Json match{{"id", item.id.upper()},        {"content_id", item.contentId},
                   {"title", item.title},          {"type_key", item.typeKey},
                   {"space_type", item.spaceType}, {"space_id", item.spaceId.upper()},
                   {"headline", item.title},       {"rank", 1.0}};
        if (item.status)
            match["status"] = *item.status;
        results.push_back(match);
    }
    // The total counts all hits and not just those on this page, so a client can tell whether to
    // ask for more.
    return reply(200, Json{{"results", results}, {"total", hits.size()}});
}

FakeReply FakeCloudState::attachmentURL(const std::string& idText, const std::string& baseURL) {
    Uuid id = parseUuid(idText, "attachment id");
    for (const auto& attachment : attachments_) {
        if (attachment.id != id)
            continue;
        // The token is made from the id alone, and signedDownload builds the same text to check
        // it, so the two must change together. The link does not expire.
        Json body{{"url", baseURL + "/storage/v1/object/sign/" + id.lower() + "?token=signed-" +
                              id.lower()},
                  {"filename", attachment.filename}};
        if (attachment.mimeType)
            body["mime_type"] = *attachment.mimeType;
        if (attachment.sizeBytes)
            body["size_bytes"] = *attachment.sizeBytes;
        return reply(200, body);
    }
    return errorReply(404, "not_found", "Attachment not found");
}

FakeReply FakeCloudState::signedDownload(const RecordedRequest& request) {
    std::string idText = request.endpoint.substr(std::string("/storage/v1/object/sign/").size());
    auto id = Uuid::parse(idText);
    // A malformed id and a wrong or missing token get the same 403. Only a request with the right
    // token can learn from a 404 that the attachment is gone.
    if (!id || request.queryValue("token") != "signed-" + id->lower()) {
        return errorReply(403, "forbidden", "Invalid signature");
    }
    for (const auto& attachment : attachments_) {
        if (attachment.id == *id) {
            // Sends the stored bytes as they are with their own content type, so it builds the
            // reply directly instead of using the JSON helper.
            return {200, attachmentBytes.at(*id),
                    attachment.mimeType.value_or("application/octet-stream")};
        }
    }
    return errorReply(404, "not_found", "Object not found");
}

FakeReply FakeCloudState::uploadAttachment(const RecordedRequest& request) {
    const MultipartPart* itemPart = nullptr;
    const MultipartPart* filePart = nullptr;
    // Parts may come in any order, other names are ignored, and the last one wins if a name is
    // repeated. The pointers refer into the request, which outlives this call.
    for (const auto& part : request.parts) {
        if (part.name == "content_item_id")
            itemPart = &part;
        if (part.name == "file")
            filePart = &part;
    }
    if (!itemPart || !filePart)
        throw BadRequest("content_item_id and file are required");
    Uuid itemId = parseUuid(itemPart->content, "content_item_id");
    if (!findItem(itemId))
        return errorReply(404, "not_found", "Item not found");
    core::ContentAttachment attachment = addAttachment(
        itemId, filePart->filename, filePart->content,
        filePart->contentType.empty() ? std::nullopt
                                      : std::optional<std::string>(filePart->contentType));
    return reply(200, Json{{"attachment", attachment.toJson(dates())}});
}

}  // namespace tessaline::testsupport
