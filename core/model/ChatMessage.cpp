#include "core/model/ChatMessage.h"

#include "core/model/IRCFormatting.h"
#include "core/model/NetworkStatus.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

namespace json = platform::json;
using platform::unicode::canonicallyEqual;

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b ? canonicallyEqual(*a, *b) : a.has_value() == b.has_value();
}

// Only the visible text and its runs, laid out as asked.
MessageFormatting textAndRuns(const MessageFormatting& source, std::optional<MessageFormatting::Layout> layout) {
    MessageFormatting formatting;
    formatting.plainText = source.plainText;
    formatting.runs = source.runs;
    formatting.layout = layout;
    return formatting;
}

// A stored line carries no formatting; it is drawn from the text each time it is read, and
// an event line never takes a layout from its text.
std::optional<MessageFormatting> formattingOf(const std::string& text, const std::optional<std::string>& activity) {
    auto formatting = IRCFormatting::parse(text, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::no);
    if (!formatting || !activity) return formatting;
    return textAndRuns(*formatting, std::nullopt);
}

template <class Record>
Result<std::optional<Record>> optionalRecord(const json::Reader& reader, std::string_view key) {
    const auto* value = reader.find(key);
    if (!value) return std::optional<Record>();
    auto record = Record::fromJSON(*value);
    if (!record) return record.error();
    return std::optional<Record>(std::move(*record));
}

Result<std::optional<std::vector<MessageReaction>>> optionalReactions(const json::Reader& reader) {
    auto items = reader.optionalArray("reactions");
    if (!items) return items.error();
    if (!*items) return std::optional<std::vector<MessageReaction>>();
    std::vector<MessageReaction> reactions;
    reactions.reserve((*items)->size());
    for (const auto& item : **items) {
        auto reaction = MessageReaction::fromJSON(item);
        if (!reaction) return reaction.error();
        reactions.push_back(std::move(*reaction));
    }
    return std::optional<std::vector<MessageReaction>>(std::move(reactions));
}

}  // namespace

bool ChatMessage::operator==(const ChatMessage& other) const {
    return id == other.id && sameText(clientId, other.clientId) && canonicallyEqual(sender, other.sender) &&
           canonicallyEqual(text, other.text) && canonicallyEqual(time, other.time) &&
           outgoing == other.outgoing && canonicallyEqual(delivery, other.delivery) && mention == other.mention &&
           sameText(activity, other.activity) && sameText(kind, other.kind) && reply == other.reply &&
           sameText(editedAt, other.editedAt) && reactions == other.reactions && canEdit == other.canEdit &&
           canReact == other.canReact && canUnreact == other.canUnreact && canRedact == other.canRedact &&
           redaction == other.redaction && formatting == other.formatting;
}

boost::json::value ChatMessage::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    if (clientId) object["clientId"] = *clientId;
    else object["clientId"] = nullptr;
    object["sender"] = sender;
    object["text"] = text;
    object["time"] = time;
    object["outgoing"] = outgoing;
    object["delivery"] = delivery;
    object["mention"] = mention;
    if (formatting) object["formatting"] = formatting->toJSON();
    json::putOptional(object, "activity", activity);
    json::putOptional(object, "kind", kind);
    if (reply) object["reply"] = reply->toJSON();
    json::putOptional(object, "editedAt", editedAt);
    if (reactions) {
        boost::json::array list;
        for (const auto& reaction : *reactions) list.push_back(reaction.toJSON());
        object["reactions"] = std::move(list);
    }
    json::putOptional(object, "canEdit", canEdit);
    json::putOptional(object, "canReact", canReact);
    json::putOptional(object, "canUnreact", canUnreact);
    json::putOptional(object, "canRedact", canRedact);
    if (redaction) object["redaction"] = redaction->toJSON();
    return object;
}

Result<ChatMessage> ChatMessage::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    ChatMessage message;

    auto id = reader->int64("id");
    if (!id) return id.error();
    message.id = *id;
    for (auto [key, field] : {std::pair{"sender", &message.sender}, std::pair{"text", &message.text},
                              std::pair{"time", &message.time}, std::pair{"delivery", &message.delivery}}) {
        auto text = reader->string(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    auto outgoing = reader->boolean("outgoing");
    if (!outgoing) return outgoing.error();
    message.outgoing = *outgoing;
    auto mention = reader->optionalBoolean("mention");
    if (!mention) return mention.error();
    message.mention = mention->value_or(false);

    for (auto [key, field] : {std::pair{"clientId", &message.clientId}, std::pair{"activity", &message.activity},
                              std::pair{"kind", &message.kind}, std::pair{"editedAt", &message.editedAt}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"canEdit", &message.canEdit}, std::pair{"canReact", &message.canReact},
                              std::pair{"canUnreact", &message.canUnreact},
                              std::pair{"canRedact", &message.canRedact}}) {
        auto flag = reader->optionalBoolean(key);
        if (!flag) return flag.error();
        *field = *flag;
    }
    auto reply = optionalRecord<MessageReply>(*reader, "reply");
    if (!reply) return reply.error();
    message.reply = std::move(*reply);
    auto reactions = optionalReactions(*reader);
    if (!reactions) return reactions.error();
    message.reactions = std::move(*reactions);
    auto redaction = optionalRecord<MessageRedaction>(*reader, "redaction");
    if (!redaction) return redaction.error();
    message.redaction = std::move(*redaction);

    message.formatting = formattingOf(message.text, message.activity);
    return message;
}

ChatMessage ChatMessage::presentedAsNetworkStatus() const {
    if (kind == "notice") return *this;
    auto presentation = NetworkStatus::presentation(text);
    if (!presentation) return *this;
    ChatMessage presented = *this;
    presented.formatting = std::move(*presentation);
    return presented;
}

ChatMessage ChatMessage::presentedAsArtwork() const {
    if (activity) return *this;
    std::optional<MessageFormatting> source = formatting;
    if (source && source->layout == MessageFormatting::Layout::preformatted) return *this;
    if (!source) {
        source = IRCFormatting::parse(text, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::yes);
        if (!source) return *this;
    }
    ChatMessage presented = *this;
    presented.formatting = textAndRuns(*source, MessageFormatting::Layout::preformatted);
    return presented;
}

}  // namespace velkin::model
