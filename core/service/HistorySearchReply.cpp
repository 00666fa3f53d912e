#include "core/service/HistorySearchReply.h"

#include <boost/json.hpp>

namespace velkin::service {

boost::json::value historySearchPageJSON(const store::HistorySearchPage& page) {
    boost::json::array results;
    for (const auto& result : page.results) {
        boost::json::object hit;
        hit["networkId"] = result.networkId;
        hit["conversationId"] = result.conversationId;
        hit["message"] = result.message.toJSON();
        results.push_back(std::move(hit));
    }
    boost::json::object object;
    object["apiVersion"] = page.apiVersion;
    object["results"] = std::move(results);
    object["hasMore"] = page.hasMore;
    return object;
}

}  // namespace velkin::service
