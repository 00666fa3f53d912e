#include "core/service/PreparedMessage.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

Result<PrepareMessageRequest> PrepareMessageRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    PrepareMessageRequest request;
    auto conversationId = reader->string("conversationId");
    if (!conversationId) return conversationId.error();
    request.conversationId = std::move(*conversationId);
    auto text = reader->string("text");
    if (!text) return text.error();
    request.text = std::move(*text);
    auto replyTo = reader->optionalInt64("replyToMessageId");
    if (!replyTo) return replyTo.error();
    request.replyToMessageId = *replyTo;
    return request;
}

bj::value PreparedMessageChunk::toJSON() const {
    bj::object object;
    object["text"] = text;
    object["end"] = end;
    return object;
}

bj::value PreparedMessage::toJSON() const {
    bj::array array;
    for (const auto& chunk : chunks) array.push_back(chunk.toJSON());
    bj::object object;
    object["chunks"] = std::move(array);
    return object;
}

}  // namespace velkin::service
