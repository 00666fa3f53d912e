#include "core/service/TypingRequests.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

Result<TypingRequest> TypingRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto conversationId = TRY(reader.string("conversationId"));
    auto stateText = TRY(reader.string("state"));
    auto state = ircext::typingStatus(stateText);
    if (!state) return APIError{400, "Specify a typing state of active, paused or done."};
    return TypingRequest{std::move(conversationId), *state};
}

bj::value TypingResponse::toJSON() const {
    bj::object object;
    object["apiVersion"] = 2;
    object["supported"] = supported;
    return object;
}

Result<ActiveConversationRequest> ActiveConversationRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    const bj::value* given = value.as_object().if_contains("conversationId");
    if (!given) return APIError{400, "Specify a channel UUID or null."};
    std::optional<std::string> conversationId;
    if (!given->is_null()) {
        conversationId = TRY(reader.string("conversationId"));
    }
    auto interaction = TRY(reader.boolean("interaction"));
    return ActiveConversationRequest{std::move(conversationId), interaction};
}

}  // namespace velkin::service
