#include "core/service/PreparedMessage.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

Result<PrepareMessageRequest> PrepareMessageRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    PrepareMessageRequest request;
    request.conversationId = TRY(reader.string("conversationId"));
    request.text = TRY(reader.string("text"));
    auto replyTo = TRY(reader.optionalInt64("replyToMessageId"));
    request.replyToMessageId = replyTo;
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
