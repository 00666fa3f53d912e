/*
 * Reads a command from a device's JSON and writes its result back as JSON. Each `TRY` hands the
 * first failed read straight to the caller, so a request is built only once its keys have been
 * read.
 */
#include "core/service/CommandRequest.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

Result<CommandRequest> CommandRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto networkId = TRY(reader.string("networkId"));
    auto conversationId = TRY(reader.optionalString("conversationId"));
    auto clientId = TRY(reader.string("clientId"));
    auto text = TRY(reader.string("text"));
    return CommandRequest{std::move(networkId), std::move(conversationId), std::move(clientId), std::move(text)};
}

// Callable only on an rvalue, because writing consumes the result: the state is moved out. Reading
// `state` afterwards would find a moved-from value.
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
        message->write(out);
    }
    if (notice) {
        out.key("notice");
        out.string(*notice);
    }
    if (whois) {
        out.key("whois");
        whois->write(out);
    }
    out.endObject();
    return text;
}

}  // namespace velkin::service
