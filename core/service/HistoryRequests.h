#pragma once
// The device requests and replies of read marks and history pages.

#include <cstdint>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/JSONWriter.h"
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
// as compact JSON text.
std::string serializedHistoryPage(const store::HistoryPage& page,
                                  platform::json::Slash slash = platform::json::Slash::plain);
// The answer to a read mark: the conversation's read state on its own, as compact JSON text.
std::string serializedReadState(const store::ReadState& state,
                                platform::json::Slash slash = platform::json::Slash::plain);

}  // namespace velkin::service
