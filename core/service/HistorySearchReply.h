#pragma once
// The device form of a history search page.

#include <string>

#include "core/platform/JSONWriter.h"
#include "core/store/HistorySearch.h"

namespace velkin::service {

// {"apiVersion", "results": [{"networkId", "conversationId", "message"}], "hasMore"} as
// compact JSON text.
std::string serializedHistorySearchPage(const store::HistorySearchPage& page,
                                        platform::json::Slash slash = platform::json::Slash::plain);

}  // namespace velkin::service
