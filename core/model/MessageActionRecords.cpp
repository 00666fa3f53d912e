#include "core/model/MessageActionRecords.h"

#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {
namespace json = platform::json;
using platform::unicode::canonicallyEqual;

bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!canonicallyEqual(a[i], b[i])) return false;
    return true;
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b ? canonicallyEqual(*a, *b) : a.has_value() == b.has_value();
}
}  // namespace

bool MessageReaction::operator==(const MessageReaction& other) const {
    return count == other.count && reacted == other.reacted && canonicallyEqual(value, other.value) &&
           sameTexts(senders, other.senders);
}

bool MessageRedaction::operator==(const MessageRedaction& other) const {
    return canonicallyEqual(sender, other.sender) && canonicallyEqual(time, other.time) &&
           sameOptionalText(reason, other.reason);
}

boost::json::value MessageReaction::toJSON() const {
    boost::json::array names;
    for (const auto& name : senders) names.emplace_back(name);
    return boost::json::object{{"value", value}, {"count", count}, {"reacted", reacted}, {"senders", std::move(names)}};
}

Result<MessageReaction> MessageReaction::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto text = reader->string("value");
    if (!text) return text.error();
    auto count = reader->int64("count");
    if (!count) return count.error();
    auto reacted = reader->boolean("reacted");
    if (!reacted) return reacted.error();
    auto senders = reader->stringArray("senders");
    if (!senders) return senders.error();
    return MessageReaction{std::move(*text), *count, *reacted, std::move(*senders)};
}

boost::json::value MessageRedaction::toJSON() const {
    boost::json::object object{{"sender", sender}, {"time", time}};
    json::putOptional(object, "reason", reason);
    return object;
}

Result<MessageRedaction> MessageRedaction::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto sender = reader->string("sender");
    if (!sender) return sender.error();
    auto time = reader->string("time");
    if (!time) return time.error();
    auto reason = reader->optionalString("reason");
    if (!reason) return reason.error();
    return MessageRedaction{std::move(*sender), std::move(*time), std::move(*reason)};
}

namespace {

// The three keys every action body starts with.
struct ActionTarget {
    std::string conversationId;
    std::int64_t messageId = 0;
    std::string clientId;
};

Result<ActionTarget> readTarget(const json::Reader& reader) {
    auto conversationId = reader.string("conversationId");
    if (!conversationId) return conversationId.error();
    auto messageId = reader.int64("messageId");
    if (!messageId) return messageId.error();
    auto clientId = reader.string("clientId");
    if (!clientId) return clientId.error();
    return ActionTarget{std::move(*conversationId), *messageId, std::move(*clientId)};
}

}  // namespace

Result<MessageEditRequest> MessageEditRequest::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto target = readTarget(*reader);
    if (!target) return target.error();
    auto text = reader->string("text");
    if (!text) return text.error();
    return MessageEditRequest{std::move(target->conversationId), target->messageId, std::move(target->clientId),
                              std::move(*text)};
}

Result<MessageReactionRequest> MessageReactionRequest::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto target = readTarget(*reader);
    if (!target) return target.error();
    auto reaction = reader->string("value");
    if (!reaction) return reaction.error();
    auto active = reader->boolean("active");
    if (!active) return active.error();
    return MessageReactionRequest{std::move(target->conversationId), target->messageId,
                                  std::move(target->clientId), std::move(*reaction), *active};
}

Result<MessageRedactRequest> MessageRedactRequest::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto target = readTarget(*reader);
    if (!target) return target.error();
    auto reason = reader->optionalString("reason");
    if (!reason) return reason.error();
    return MessageRedactRequest{std::move(target->conversationId), target->messageId, std::move(target->clientId),
                                std::move(*reason)};
}

}  // namespace velkin::model
