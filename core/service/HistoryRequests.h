#pragma once
// The device requests and replies of read marks and history pages.

#include <cstdint>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/store/HistoryPage.h"

namespace velkin::service {

// Marks a conversation read through one of its messages.
struct ReadRequest {
    std::string conversationId;
    std::int64_t throughMessageId = 0;

    // Both keys required; other keys are ignored.
    static Result<ReadRequest> fromJSON(const boost::json::value& value);
};

// {"apiVersion", "conversationId", "messages", "hasMoreBefore", "hasMoreAfter", "readState"}
boost::json::value historyPageJSON(const store::HistoryPage& page);

}  // namespace velkin::service
