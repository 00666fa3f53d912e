/*
 * Reads an export request from JSON and writes the two replies, the descriptor and a page of
 * messages, key by key through the streaming writer.
 */
#include "core/service/HistoryExport.h"

#include <boost/json.hpp>

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

namespace bj = boost::json;

Result<HistoryExportRequest> HistoryExportRequest::fromJSON(const bj::value& value) {
    // A value the reader does not accept, or a conversationId it cannot give as a string, returns
    // that error at once.
    auto reader = TRY(platform::json::Reader::of(value));
    auto conversationId = TRY(reader.string("conversationId"));
    return HistoryExportRequest{std::move(conversationId)};
}

// Writes into the caller's writer, so the object can stand inside a larger document; a page builds
// its own text instead.
void HistoryExportDescriptor::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("exportId");
    out.string(exportId);
    out.key("conversationId");
    out.string(conversationId);
    out.key("networkName");
    out.string(networkName);
    out.key("conversationName");
    out.string(conversationName);
    out.key("throughMessageId");
    out.integer(throughMessageId);
    out.key("messageCount");
    out.integer(messageCount);
    out.key("historyRevision");
    out.string(historyRevision);
    out.key("expiresAt");
    out.string(expiresAt);
    out.endObject();
}

std::string HistoryExportPage::serialized(platform::json::Slash slash) const {
    std::string text;
    // Only an estimate from the message count: a wrong one costs a reallocation or some spare
    // memory, never content.
    text.reserve(estimatedReplySize(nullptr, messages.size(), 0, std::nullopt));
    platform::json::Writer out(text, slash);
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("exportId");
    out.string(exportId);
    out.key("conversationId");
    out.string(conversationId);
    out.key("messages");
    out.beginArray();
    for (const auto& message : messages) message.write(out);
    out.endArray();
    // Written as the page's builder set it, not derived from the messages above, so the two must
    // already agree.
    out.key("nextAfter");
    out.integer(nextAfter);
    out.key("hasMore");
    out.boolean(hasMore);
    out.key("historyRevision");
    out.string(historyRevision);
    out.endObject();
    return text;
}

}  // namespace velkin::service
