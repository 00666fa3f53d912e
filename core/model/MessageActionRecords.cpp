/*
 * Compares the records a message carries, writes them as JSON and decodes them and the action
 * request bodies. Each decoder fills a default-constructed value through one chain of calls on a
 * Fields object, then passes it to finish, which yields the Result. A record's writer and decoder
 * use the same keys, so they must change together.
 */
#include "core/model/MessageActionRecords.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {
namespace json = platform::json;
using platform::unicode::canonicallyEqual;

// Order counts: the lists a, b and b, a differ. The size check comes first because the loop
// indexes both lists with one counter.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!canonicallyEqual(a[i], b[i])) return false;
    return true;
}

// An absent text equals only another absent one, so a missing reason differs from an empty reason.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b ? canonicallyEqual(*a, *b) : a.has_value() == b.has_value();
}
}  // namespace

// The number and flag are compared first, so texts are normalised only when those already agree.
bool MessageReaction::operator==(const MessageReaction& other) const {
    return count == other.count && reacted == other.reacted && canonicallyEqual(value, other.value) &&
           sameTexts(senders, other.senders);
}

// The time is compared as text, not as a parsed moment, so two spellings of one instant differ.
bool MessageRedaction::operator==(const MessageRedaction& other) const {
    return canonicallyEqual(sender, other.sender) && canonicallyEqual(time, other.time) &&
           sameOptionalText(reason, other.reason);
}

void MessageReaction::write(json::Writer& out) const {
    out.beginObject();
    out.key("value");
    out.string(value);
    out.key("count");
    out.integer(count);
    out.key("reacted");
    out.boolean(reacted);
    out.key("senders");
    // The array is written even when there are no senders, because fromJSON requires the key.
    out.beginArray();
    for (const auto& sender : senders) out.string(sender);
    out.endArray();
    out.endObject();
}

Result<MessageReaction> MessageReaction::fromJSON(const boost::json::value& value) {
    MessageReaction reaction;
    json::Fields fields(value);
    fields.required("value", reaction.value)
        .required("count", reaction.count)
        .required("reacted", reaction.reacted)
        .required("senders", reaction.senders);
    return fields.finish(std::move(reaction));
}

void MessageRedaction::write(json::Writer& out) const {
    out.beginObject();
    out.key("sender");
    out.string(sender);
    out.key("time");
    out.string(time);
    // Pairs with the optional read in fromJSON; sender and time are required there.
    out.optional("reason", reason);
    out.endObject();
}

Result<MessageRedaction> MessageRedaction::fromJSON(const boost::json::value& value) {
    MessageRedaction redaction;
    json::Fields fields(value);
    fields.required("sender", redaction.sender).required("time", redaction.time).optional("reason", redaction.reason);
    return fields.finish(std::move(redaction));
}

namespace {

// The three keys every action body starts with.
template <class Request>
json::Fields& readTarget(json::Fields& fields, Request& request) {
    // The request types share no base class, so this relies on their equal member names. It
    // returns the same Fields so that the caller can chain its own keys.
    return fields.required("conversationId", request.conversationId)
        .required("messageId", request.messageId)
        .required("clientId", request.clientId);
}

}  // namespace

Result<MessageEditRequest> MessageEditRequest::fromJSON(const boost::json::value& value) {
    MessageEditRequest request;
    json::Fields fields(value);
    readTarget(fields, request).required("text", request.text);
    return fields.finish(std::move(request));
}

Result<MessageReactionRequest> MessageReactionRequest::fromJSON(const boost::json::value& value) {
    MessageReactionRequest request;
    json::Fields fields(value);
    // Because active is required, a body that leaves it out is not taken for a withdrawal through
    // the member's default of false.
    readTarget(fields, request).required("value", request.value).required("active", request.active);
    return fields.finish(std::move(request));
}

Result<MessageRedactRequest> MessageRedactRequest::fromJSON(const boost::json::value& value) {
    MessageRedactRequest request;
    json::Fields fields(value);
    readTarget(fields, request).optional("reason", request.reason);
    return fields.finish(std::move(request));
}

}  // namespace velkin::model
