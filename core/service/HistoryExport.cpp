#include "core/service/HistoryExport.h"

#include <boost/json.hpp>

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;

Result<HistoryExportRequest> HistoryExportRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto conversationId = TRY(reader.string("conversationId"));
    return HistoryExportRequest{std::move(conversationId)};
}

bj::value HistoryExportDescriptor::toJSON() const {
    bj::object object;
    object["apiVersion"] = apiVersion;
    object["exportId"] = exportId;
    object["conversationId"] = conversationId;
    object["networkName"] = networkName;
    object["conversationName"] = conversationName;
    object["throughMessageId"] = throughMessageId;
    object["messageCount"] = messageCount;
    object["historyRevision"] = historyRevision;
    object["expiresAt"] = expiresAt;
    return object;
}

bj::value HistoryExportPage::toJSON() const {
    bj::object object;
    object["apiVersion"] = apiVersion;
    object["exportId"] = exportId;
    object["conversationId"] = conversationId;
    bj::array lines;
    for (const auto& message : messages) lines.push_back(message.toJSON());
    object["messages"] = std::move(lines);
    object["nextAfter"] = nextAfter;
    object["hasMore"] = hasMore;
    object["historyRevision"] = historyRevision;
    return object;
}

}  // namespace velkin::service
