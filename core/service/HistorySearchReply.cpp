/*
 * Writes a page of search hits as one JSON object, hit by hit, into a string sized beforehand from
 * the number of hits.
 */
#include "core/service/HistorySearchReply.h"

#include "core/service/BouncerState.h"

namespace velkin::service {

std::string serializedHistorySearchPage(const store::HistorySearchPage& page, platform::json::Slash slash) {
    std::string text;
    text.reserve(estimatedReplySize(nullptr, page.results.size(), 0, std::nullopt));
    platform::json::Writer out(text, slash);
    out.beginObject();
    out.key("apiVersion");
    out.integer(page.apiVersion);
    out.key("results");
    out.beginArray();
    // Each hit carries its own network and conversation ids, so they go beside the message,
    // outside what message.write puts out.
    for (const auto& result : page.results) {
        out.beginObject();
        out.key("networkId");
        out.string(result.networkId);
        out.key("conversationId");
        out.string(result.conversationId);
        out.key("message");
        result.message.write(out);
        out.endObject();
    }
    out.endArray();
    out.key("hasMore");
    out.boolean(page.hasMore);
    out.endObject();
    return text;
}

}  // namespace velkin::service
