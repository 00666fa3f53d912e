/*
 * Reads the two typing requests from JSON and writes the typing reply. Each parser stops at the
 * first key that fails and returns that error, so a request object exists only when its fields
 * were all read.
 */
#include "core/service/TypingRequests.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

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

void TypingResponse::write(json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(2);
    out.key("supported");
    out.boolean(supported);
    out.endObject();
}

Result<ActiveConversationRequest> ActiveConversationRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    // Looked up directly to tell a missing key, which is refused, from an explicit null, which
    // means no channel. Boost's as_object throws on a value that is not an object, so this has to
    // follow the reader's own check.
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
