#include "support/MessageReference.h"

#include "core/model/ChatMessage.h"
#include "core/platform/JSON.h"

namespace velkin::testing {

namespace json = platform::json;
namespace bj = boost::json;

bj::value referenceJSON(const model::MessageReply& reply) {
    bj::object object;
    json::putOptional(object, "messageId", reply.messageId);
    json::putOptional(object, "sender", reply.sender);
    json::putOptional(object, "text", reply.text);
    return object;
}

bj::value referenceJSON(const model::MessageReaction& reaction) {
    bj::array names;
    for (const auto& name : reaction.senders) names.emplace_back(name);
    return bj::object{
        {"value", reaction.value}, {"count", reaction.count}, {"reacted", reaction.reacted}, {"senders", std::move(names)}};
}

bj::value referenceJSON(const model::MessageRedaction& redaction) {
    bj::object object{{"sender", redaction.sender}, {"time", redaction.time}};
    json::putOptional(object, "reason", redaction.reason);
    return object;
}

bj::value referenceJSON(const model::ChatMessage& message) {
    bj::object object;
    object["id"] = message.id;
    if (message.clientId)
        object["clientId"] = *message.clientId;
    else
        object["clientId"] = nullptr;
    object["sender"] = message.sender;
    object["text"] = message.text;
    object["time"] = message.time;
    object["outgoing"] = message.outgoing;
    object["delivery"] = wireName(message.delivery);
    object["mention"] = message.mention;
    if (message.formatting) object["formatting"] = message.formatting->toJSON();
    json::putOptional(object, "activity", message.activity);
    if (auto word = wireName(message.kind)) object["kind"] = *word;
    if (message.reply) object["reply"] = referenceJSON(*message.reply);
    json::putOptional(object, "editedAt", message.editedAt);
    if (message.reactions) {
        bj::array list;
        for (const auto& reaction : *message.reactions) list.push_back(referenceJSON(reaction));
        object["reactions"] = std::move(list);
    }
    json::putOptional(object, "canEdit", message.canEdit);
    json::putOptional(object, "canReact", message.canReact);
    json::putOptional(object, "canUnreact", message.canUnreact);
    json::putOptional(object, "canRedact", message.canRedact);
    if (message.redaction) object["redaction"] = referenceJSON(*message.redaction);
    return object;
}

}  // namespace velkin::testing
