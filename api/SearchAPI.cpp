/*
 * Sends one search request and converts its reply between JSON and typed values. search builds the
 * query and hands the result of the GET to decodeReply, asking for a SearchResponse, whose decode
 * in turn decodes each entry of results as a SearchMatch. The toJson methods write the same keys
 * back. Nothing is kept between calls and no paging is done here: a caller moves through the hits
 * with limit and offset.
 */
#include "api/SearchAPI.h"

#include "core/model/Coding.h"

namespace tessaline::api {

SearchMatch SearchMatch::decode(const platform::ObjectReader& reader) {
    auto rank = reader.optional("rank");
    // The values are matched to members by position, so their order must follow the declaration of
    // SearchMatch; two swapped strings would still compile.
    return SearchMatch{
        reader.uuid("id"),
        reader.string("content_id"),
        reader.string("title"),
        reader.string("type_key"),
        reader.string("space_type"),
        reader.uuid("space_id"),
        reader.optionalString("status"),
        reader.optionalString("headline"),
        rank ? std::optional<double>(rank->asDouble()) : std::nullopt,
    };
}

platform::Json SearchMatch::toJson() const {
    platform::ObjectWriter writer;
    writer.set("id", id);
    writer.set("content_id", contentId);
    writer.set("title", title);
    writer.set("type_key", typeKey);
    writer.set("space_type", spaceType);
    writer.set("space_id", spaceId);
    writer.set("status", status);
    writer.set("headline", headline);
    // An unset rank leaves the key out altogether, which decode reads back as no rank.
    if (rank)
        writer.set("rank", platform::Json(*rank));
    return writer.take();
}

SearchResponse SearchResponse::decode(const platform::ObjectReader& reader) {
    return SearchResponse{
        reader.list<SearchMatch>("results", core::decodeElement<SearchMatch>),
        reader.optionalInt64("total"),
    };
}

platform::Json SearchResponse::toJson() const {
    platform::ObjectWriter writer;
    writer.setList("results", results, [](const SearchMatch& match) { return match.toJson(); });
    writer.set("total", total);
    return writer.take();
}

SearchResponse SearchAPI::search(const platform::Uuid& orgId, const std::string& query,
                                 const std::optional<std::string>& typeKey,
                                 const std::optional<std::string>& spaceType,
                                 const std::optional<platform::Uuid>& spaceId, std::int64_t limit,
                                 std::int64_t offset) const {
    // limit and offset go out as given, without a range check.
    std::vector<platform::QueryItem> items{
        {"org_id", orgId.upper()},
        {"q", query},
        {"limit", std::to_string(limit)},
        {"offset", std::to_string(offset)},
    };
    // Filters are tested for presence, not content: a set but empty string is still sent.
    if (typeKey)
        items.push_back({"type_key", *typeKey});
    if (spaceType)
        items.push_back({"space_type", *spaceType});
    if (spaceId)
        items.push_back({"space_id", spaceId->upper()});
    return client->decodeReply<SearchResponse>(client->get("search", items));
}

}  // namespace tessaline::api
