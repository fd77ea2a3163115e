/*
 * Fetches sync state by GET, either one page or all pages joined into one reply. Both page methods
 * fill a SyncStateRequest and go through send, one with a cursor and the other with a sequence.
 * fetchSnapshot and fetchChanges loop over them in a fixed order: take the page's lists, stop if
 * there is no continuation, check the continuation, fetch the next page. Single-valued fields come
 * from the first page, and an error on a later page leaves by exception, dropping what was
 * gathered.
 */
#include "api/SyncStateAPI.h"

#include <iterator>
#include <set>

namespace tessaline::api {

std::vector<platform::QueryItem> SyncStateRequest::queryItems() const {
    std::vector<platform::QueryItem> items{
        {"org_id", orgId.upper()},
        {"protocol_version", protocolVersion},
    };
    // Presence decides, not value: a sinceSeq of 0 is sent as since_seq=0.
    if (sinceSeq)
        items.push_back({"since_seq", std::to_string(*sinceSeq)});
    if (pageCursor)
        items.push_back({"page_cursor", *pageCursor});
    if (limit)
        items.push_back({"limit", std::to_string(*limit)});
    return items;
}

core::SyncStateResponse SyncStateAPI::send(const SyncStateRequest& request) const {
    return client->decodeReply<core::SyncStateResponse>(client->get(kPath, request.queryItems()));
}

core::SyncStateResponse SyncStateAPI::fetchPage(const platform::Uuid& orgId,
                                                const std::optional<std::string>& pageCursor,
                                                std::int64_t limit) const {
    return send({orgId, std::nullopt, kProtocolVersion, pageCursor, limit});
}

core::SyncStateResponse SyncStateAPI::fetchChangesPage(const platform::Uuid& orgId,
                                                       std::int64_t sinceSeq,
                                                       std::int64_t limit) const {
    return send({orgId, sinceSeq, kProtocolVersion, std::nullopt, limit});
}

namespace {

// Pages are decoded values of their own, so their lists move into the merged
// reply instead of being copied.
template <typename T>
void appendAll(std::vector<T>& into, std::optional<std::vector<T>>& page) {
    if (!page)
        return;
    // The first list to arrive is taken over whole; later ones are moved in behind it element by
    // element, which keeps page order.
    if (into.empty()) {
        into = std::move(*page);
    } else {
        into.insert(into.end(), std::make_move_iterator(page->begin()),
                    std::make_move_iterator(page->end()));
    }
}

}  // namespace

core::SyncStateResponse SyncStateAPI::fetchSnapshot(const platform::Uuid& orgId) const {
    core::SyncStateResponse first = fetchPage(orgId, std::nullopt, kPageSize);
    std::vector<core::ContentItem> content;
    std::vector<core::ContentAttachment> attachments;
    std::set<std::string> cursorsSeen;
    // page points at first in the first round and at later afterwards. Only the lists are moved
    // out of first in the loop, so its other fields are still intact for the merged reply.
    core::SyncStateResponse* page = &first;
    core::SyncStateResponse later;
    for (int pages = 1;; ++pages) {
        appendAll(content, page->content);
        appendAll(attachments, page->attachments);
        // This comes before the bound check, so a last page that is number maxPages_ still
        // succeeds.
        if (!page->hasMore || !page->pageCursor)
            break;
        // A cursor met before would fetch the same pages again, forever.
        if (!cursorsSeen.insert(*page->pageCursor).second || pages >= maxPages_) {
            throw APIError::invalidResponse();
        }
        later = fetchPage(orgId, *page->pageCursor, kPageSize);
        page = &later;
    }
    // Values are matched to members by position. content and attachments are set even when no page
    // carried them, so a caller sees an empty list rather than none.
    return core::SyncStateResponse{
        first.mode,
        first.latestSeq,
        false,
        first.needsFullSync,
        std::move(first.org),
        std::move(first.member),
        std::move(first.spaces),
        std::move(content),
        std::move(attachments),
        std::move(first.permissions),
        std::move(first.registry),
        std::move(first.pinnedTypes),
        std::nullopt,
        std::move(first.onboarding),
        std::nullopt,
        std::nullopt,
    };
}

core::SyncStateResponse SyncStateAPI::fetchChanges(const platform::Uuid& orgId,
                                                   std::int64_t sinceSeq) const {
    core::SyncStateResponse first = fetchChangesPage(orgId, sinceSeq, kPageSize);
    std::vector<core::ChangeLogEntry> changes;
    std::vector<core::ContentItem> content;
    std::vector<core::ContentAttachment> attachments;
    // The sequence of the latest request. Starting from 50, a reply of 60 is followed, and a
    // second 60 is then refused.
    std::int64_t asked = sinceSeq;
    core::SyncStateResponse* page = &first;
    core::SyncStateResponse later;
    for (int pages = 1;; ++pages) {
        appendAll(changes, page->changes);
        appendAll(content, page->content);
        appendAll(attachments, page->attachments);
        if (!page->hasMore || !page->nextSinceSeq)
            break;
        // A next sequence that does not move past the one asked for would
        // return the same page again, forever.
        if (*page->nextSinceSeq <= asked || pages >= maxPages_)
            throw APIError::invalidResponse();
        asked = *page->nextSinceSeq;
        later = fetchChangesPage(orgId, asked, kPageSize);
        page = &later;
    }
    // org, member, registry and onboarding stay unset even if a page carried them.
    return core::SyncStateResponse{
        first.mode,
        first.latestSeq,
        false,
        first.needsFullSync,
        std::nullopt,
        std::nullopt,
        std::move(first.spaces),
        std::move(content),
        std::move(attachments),
        std::move(first.permissions),
        std::nullopt,
        std::move(first.pinnedTypes),
        std::nullopt,
        std::nullopt,
        std::move(changes),
        std::nullopt,
    };
}

}  // namespace tessaline::api
