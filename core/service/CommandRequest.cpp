#include "core/service/CommandRequest.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

Result<CommandRequest> CommandRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    auto conversationId = reader->optionalString("conversationId");
    if (!conversationId) return conversationId.error();
    auto clientId = reader->string("clientId");
    if (!clientId) return clientId.error();
    auto text = reader->string("text");
    if (!text) return text.error();
    return CommandRequest{std::move(*networkId), std::move(*conversationId), std::move(*clientId), std::move(*text)};
}

bj::value CommandResult::toJSON() const {
    bj::object object;
    if (state) object["state"] = state->toJSON();
    if (message) object["message"] = message->toJSON();
    json::putOptional(object, "notice", notice);
    if (whois) object["whois"] = whois->toJSON();
    return object;
}

}  // namespace velkin::service
