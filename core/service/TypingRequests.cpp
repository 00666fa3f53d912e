#include "core/service/TypingRequests.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

Result<TypingRequest> TypingRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto conversationId = reader->string("conversationId");
    if (!conversationId) return conversationId.error();
    auto stateText = reader->string("state");
    if (!stateText) return stateText.error();
    auto state = ircext::typingStatus(*stateText);
    if (!state) return APIError{400, "Specify a typing state of active, paused or done."};
    return TypingRequest{std::move(*conversationId), *state};
}

bj::value TypingResponse::toJSON() const {
    bj::object object;
    object["apiVersion"] = 2;
    object["supported"] = supported;
    return object;
}

Result<ActiveConversationRequest> ActiveConversationRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    const bj::value* given = value.as_object().if_contains("conversationId");
    if (!given) return APIError{400, "Specify a channel UUID or null."};
    std::optional<std::string> conversationId;
    if (!given->is_null()) {
        auto text = reader->string("conversationId");
        if (!text) return text.error();
        conversationId = std::move(*text);
    }
    auto interaction = reader->boolean("interaction");
    if (!interaction) return interaction.error();
    return ActiveConversationRequest{std::move(conversationId), *interaction};
}

}  // namespace velkin::service
