/*
 * Reads the preparation request from JSON, where the first field that fails to read ends the parse
 * with its error, and writes the answer as an object holding one array of chunks.
 */
#include "core/service/PreparedMessage.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

Result<PrepareMessageRequest> PrepareMessageRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    PrepareMessageRequest request;
    request.conversationId = TRY(reader.string("conversationId"));
    request.text = TRY(reader.string("text"));
    auto replyTo = TRY(reader.optionalInt64("replyToMessageId"));
    // An absent reply id stays empty rather than turning into 0.
    request.replyToMessageId = replyTo;
    return request;
}

void PreparedMessageChunk::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("text");
    out.string(text);
    out.key("end");
    out.integer(end);
    out.endObject();
}

void PreparedMessage::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("chunks");
    out.beginArray();
    for (const auto& chunk : chunks) chunk.write(out);
    out.endArray();
    out.endObject();
}

}  // namespace velkin::service
