#pragma once
// The device form of a history search page.

#include "core/platform/JSONFwd.h"
#include "core/store/HistorySearch.h"

namespace velkin::service {

// {"apiVersion", "results": [{"networkId", "conversationId", "message"}], "hasMore"}
boost::json::value historySearchPageJSON(const store::HistorySearchPage& page);

}  // namespace velkin::service
