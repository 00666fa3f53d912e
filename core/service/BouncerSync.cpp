/*
 * Writes the answer to a device's poll as JSON, using the size estimate, read state and selection
 * writers of the state reply so that both replies give those parts the same form. The two
 * `serialized` overloads share `write` and differ in whether the member list is copied or moved
 * out.
 */
#include "core/service/BouncerSync.h"

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

std::string BouncerSync::serialized(json::Slash slash) const& { return write(slash, nullptr); }

std::string BouncerSync::serialized(json::Slash slash) && {
    return write(slash, members ? &members->text : nullptr);
}

std::string BouncerSync::write(json::Slash slash, std::string* takenMembers) const {
    std::string text;
    // A member list taken over brings its own buffer, which the reply's text moves into.
    text.reserve(estimatedReplySize(networks ? &*networks : nullptr, messages.size(),
                                    readStates ? readStates->size() : 0, takenMembers ? std::nullopt : members));
    json::Writer out(text, slash);
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("cursor");
    out.string(cursor);
    out.key("reset");
    out.boolean(reset);
    out.key("conversationId");
    out.stringOrNull(conversationId);
    // Absent networks leave the key out, while an empty list is written as an empty array, so a
    // device can tell "unchanged" from "none". Read states work the same way; `messages` is
    // written even when empty.
    if (networks) {
        out.key("networks");
        out.beginArray();
        for (const auto& network : *networks) network.write(out);
        out.endArray();
    }
    out.key("messages");
    out.beginArray();
    for (const auto& message : messages) message.write(out);
    out.endArray();
    if (readStates) {
        out.key("readStates");
        out.beginArray();
        for (const auto& state : *readStates) writeReadState(out, state);
        out.endArray();
    }
    writeSelection(out, members, profiles, typing, takenMembers);
    // Written unconditionally here, unlike in the state reply, where it is optional.
    out.key("historyRevision");
    out.string(historyRevision);
    out.endObject();
    return text;
}

}  // namespace velkin::service
