#include "core/model/SendRequest.h"

#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

Result<SendRequest> SendRequest::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    SendRequest request;
    auto clientId = reader->string("clientId");
    if (!clientId) return clientId.error();
    request.clientId = std::move(*clientId);
    auto conversationId = reader->string("conversationId");
    if (!conversationId) return conversationId.error();
    request.conversationId = std::move(*conversationId);
    auto text = reader->string("text");
    if (!text) return text.error();
    request.text = std::move(*text);
    auto replyTo = reader->optionalInt64("replyToMessageId");
    if (!replyTo) return replyTo.error();
    request.replyToMessageId = *replyTo;
    auto multiline = reader->optionalBoolean("multiline");
    if (!multiline) return multiline.error();
    request.multiline = multiline->value_or(false);
    auto floodProtection = reader->optionalBoolean("floodProtection");
    if (!floodProtection) return floodProtection.error();
    request.floodProtection = floodProtection->value_or(true);
    return request;
}

}  // namespace velkin::model
