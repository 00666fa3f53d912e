#pragma once
// Export of one conversation's history: a snapshot fixed at the start, read page by page
// in message-id order by the caller that started it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/ChatMessage.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/JSONWriter.h"

namespace velkin::service {

struct HistoryExportRequest {
    std::string conversationId;

    static Result<HistoryExportRequest> fromJSON(const boost::json::value& value);
};

struct HistoryExportDescriptor {
    int apiVersion = 2;
    std::string exportId;
    std::string conversationId;
    std::string networkName;
    std::string conversationName;
    std::int64_t throughMessageId = 0;  // the snapshot's upper bound
    std::int64_t messageCount = 0;
    std::string historyRevision;
    std::string expiresAt;

    // Every key in the order above.
    void write(platform::json::Writer& out) const;
};

struct HistoryExportQuery {
    std::string exportId;
    std::int64_t after = 0;
    int limit = 200;
};

struct HistoryExportPage {
    int apiVersion = 2;
    std::string exportId;
    std::string conversationId;
    std::vector<model::ChatMessage> messages;  // oldest first
    std::int64_t nextAfter = 0;
    bool hasMore = false;
    std::string historyRevision;

    // {"apiVersion", "exportId", "conversationId", "messages", "nextAfter", "hasMore",
    //  "historyRevision"} as compact JSON text.
    std::string serialized(platform::json::Slash slash = platform::json::Slash::plain) const;
};

}  // namespace velkin::service
