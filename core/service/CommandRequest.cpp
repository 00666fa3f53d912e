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

std::string CommandResult::serialized(json::Slash slash) && {
    std::string text;
    json::Writer out(text, slash);
    out.beginObject();
    if (state) {
        out.key("state");
        // The state's text becomes the reply's own buffer: it can hold a whole member list.
        out.adopt(std::move(*state).serialized());
    }
    if (message) {
        out.key("message");
        writeValue(out, message->toJSON());
    }
    if (notice) {
        out.key("notice");
        out.string(*notice);
    }
    if (whois) {
        out.key("whois");
        writeValue(out, whois->toJSON());
    }
    out.endObject();
    return text;
}

}  // namespace velkin::service
