/*
 * Turns a device's read mark into a ReadRequest, and writes history pages and read states back as
 * JSON text. Parsing ends at the first key that fails, through TRY. Both replies go through a
 * json::Writer into a local string and share writeReadState, so a read state looks the same inside
 * a page as on its own.
 */
#include "core/service/HistoryRequests.h"

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

Result<ReadRequest> ReadRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto conversationId = TRY(reader.string("conversationId"));
    auto through = TRY(reader.int64("throughMessageId"));
    return ReadRequest{std::move(conversationId), through};
}

std::string serializedHistoryPage(const store::HistoryPage& page, json::Slash slash) {
    std::string text;
    text.reserve(estimatedReplySize(nullptr, page.messages.size(), 1, std::nullopt));
    json::Writer out(text, slash);
    out.beginObject();
    out.key("apiVersion");
    out.integer(page.apiVersion);
    out.key("conversationId");
    out.string(page.conversationId);
    out.key("messages");
    out.beginArray();
    // A page without messages still writes the key, with an empty array.
    for (const auto& message : page.messages) message.write(out);
    out.endArray();
    out.key("hasMoreBefore");
    out.boolean(page.hasMoreBefore);
    out.key("hasMoreAfter");
    out.boolean(page.hasMoreAfter);
    out.key("readState");
    writeReadState(out, page.readState);
    out.endObject();
    return text;
}

std::string serializedReadState(const store::ReadState& state, json::Slash slash) {
    std::string text;
    json::Writer out(text, slash);
    writeReadState(out, state);
    return text;
}

}  // namespace velkin::service
