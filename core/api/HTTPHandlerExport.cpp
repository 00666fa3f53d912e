// The history export routes: starting a snapshot, and reading its pages.

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/platform/Crypto.h"
#include "core/service/HistoryExport.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

namespace {

constexpr std::size_t maximumExportTargetBytes = 1'024;
constexpr std::array<std::string_view, 3> exportItemNames = {"exportId", "after", "limit"};

// Checks the names and their number first, then the values. Only exportId is required; without
// after or limit the query keeps its own defaults.
Result<service::HistoryExportQuery> parseExportQuery(const std::vector<QueryItem>& items) {
    const APIError invalid{400, "Invalid export query."};
    if (items.empty() || items.size() > exportItemNames.size()) return invalid;
    // The conditional in the loop picks one of these three to assign to. Names were checked just
    // before, so its last branch can only mean limit.
    std::optional<std::string> exportId, after, limit;
    for (const auto& item : items) {
        // An unknown name, a missing value or a repeated name is refused. With after=1&after=2 the
        // count is 2, so the first of them already fails.
        if (std::ranges::find(exportItemNames, item.name) == exportItemNames.end() || !item.value ||
            std::ranges::count(items, item.name, &QueryItem::name) != 1)
            return invalid;
        (item.name == "exportId" ? exportId : item.name == "after" ? after : limit) = item.value;
    }
    if (!exportId) return invalid;
    auto uuid = platform::UUID::parse(*exportId);
    // Only the spelling that lowercase() produces is accepted: an id with a capital A may parse,
    // but it is refused rather than converted.
    if (!uuid || uuid->lowercase() != *exportId) return invalid;

    const APIError bounds{400, "Invalid export page bounds."};
    service::HistoryExportQuery query{*exportId};
    if (after) {
        auto value = canonicalQueryInteger(*after);
        if (!value || *value < 0) return bounds;
        query.after = *value;
    }
    if (limit) {
        auto value = canonicalQueryInteger(*limit);
        // Both ends are allowed, so 200 passes and 201 does not. The range is checked before the
        // cast, which therefore cannot overflow an int.
        if (!value || *value < 1 || *value > 200) return bounds;
        query.limit = static_cast<int>(*value);
    }
    return query;
}

}  // namespace

Status HTTPHandler::historyExportPage(const RequestURL& url) {
    // A target of exactly 1,024 bytes still passes; a longer one is refused before its items are
    // examined.
    if (head->target.size() > maximumExportTargetBytes) return APIError{400, "Invalid export query."};
    auto query = TRY(parseExportQuery(url.queryItems));
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    auto page = TRY(bouncer->historyExport(query, principal, loop.wallNow()));
    return respondText(page.serialized(platform::json::Slash::escaped));
}

Status HTTPHandler::startHistoryExport(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Export creation does not accept query parameters."};
    auto request = TRY(decodeBody<service::HistoryExportRequest>());
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    auto descriptor = TRY(bouncer->startHistoryExport(request, principal, loop.wallNow()));
    return respondText(writtenReply(descriptor));
}

}  // namespace velkin::api
