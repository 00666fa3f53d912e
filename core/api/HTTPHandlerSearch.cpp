// The history search route: the query's items, checked before anything is looked up.

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "core/api/HTTPHandler.h"
#include "core/service/HistorySearchReply.h"
#include "core/service/ServiceRoutes.h"
#include "core/store/HistorySearch.h"

namespace velkin::api {

namespace {

constexpr std::size_t maximumSearchTargetBytes = 4'096;
constexpr std::array<std::string_view, 6> searchItemNames = {"q",      "networkId", "conversationId",
                                                             "sender", "before",    "limit"};

// Gives the first match, which is enough because parseSearchQuery refuses repeated names before
// calling it. Items without a value are refused there as well, so an empty result means the item
// was not sent.
std::optional<std::string> searchItem(const std::vector<QueryItem>& items, std::string_view name) {
    auto found = std::ranges::find(items, name, &QueryItem::name);
    return found == items.end() ? std::nullopt : found->value;
}

Result<store::HistorySearchQuery> parseSearchQuery(std::string_view target, const std::vector<QueryItem>& items) {
    const APIError invalid{400, "Invalid search query."};
    // Measured on the target as received: the parser rebuilds no URL to measure.
    if (target.size() > maximumSearchTargetBytes || items.empty() || items.size() > searchItemNames.size())
        return invalid;
    // Each name must be known, carry a value and occur once. The nested count stays cheap, as the
    // list holds at most six items by now.
    for (const auto& item : items) {
        if (std::ranges::find(searchItemNames, item.name) == searchItemNames.end() || !item.value ||
            std::ranges::count(items, item.name, &QueryItem::name) != 1)
            return invalid;
    }
    // Only the presence of q is tested here; its text goes on to HistorySearchQuery::make, whose
    // Result becomes this function's answer.
    auto text = searchItem(items, "q");
    if (!text) return invalid;

    std::optional<std::int64_t> before;
    if (auto value = searchItem(items, "before")) {
        before = canonicalQueryInteger(*value);
        // The lowest accepted value is 1, so before=0 is refused. Without the item, before stays
        // empty and no bound is passed on.
        if (!before || *before <= 0) return APIError{400, "Search before must be a positive message ID."};
    }
    int limit = 50;
    if (auto value = searchItem(items, "limit")) {
        auto parsed = canonicalQueryInteger(*value);
        // Both ends are allowed: limit=100 passes and limit=101 is refused. Checking first keeps
        // the cast to int from losing anything.
        if (!parsed || *parsed < 1 || *parsed > 100) return APIError{400, "Search limit must be between 1 and 100."};
        limit = static_cast<int>(*parsed);
    }
    return store::HistorySearchQuery::make(*text, searchItem(items, "networkId"), searchItem(items, "conversationId"),
                                           searchItem(items, "sender"), before, limit);
}

}  // namespace

Status HTTPHandler::searchHistory(const RequestURL& url) {
    // The query is parsed before the service is asked for, so a bad one is answered as such even
    // when no service is available.
    auto query = TRY(parseSearchQuery(head->target, url.queryItems));
    auto bouncer = TRY(bouncerService());
    auto page = TRY(bouncer->search(query));
    return respondText(service::serializedHistorySearchPage(page, platform::json::Slash::escaped));
}

}  // namespace velkin::api
