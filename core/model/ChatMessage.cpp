/*
 * Reads and writes chat lines as JSON, compares them and derives copies for special display.
 * Reading fills the fields first and then draws the formatting from the text and the activity, so
 * formatting found in the JSON plays no part. The word tables serve both directions of the enum
 * conversions. The two presentation methods return a copy and leave the original line as it was.
 */
#include "core/model/ChatMessage.h"

#include "core/model/IRCFormatting.h"
#include "core/model/NetworkStatus.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"
#include "core/platform/WireWords.h"

namespace velkin::model {

namespace {

namespace json = platform::json;
using platform::unicode::canonicallyEqual;

// The refusal sentence for "delivery" in fromJSON spells these words again by hand, so a change
// here needs the same change there.
constexpr platform::WireWords<Delivery, 4> deliveryWords{{
    {Delivery::received, "received"},
    {Delivery::uncertain, "uncertain"},
    {Delivery::submitted, "submitted"},
    {Delivery::failed, "failed"},
}};

// A plain line's entry completes the table; it is never written.
constexpr platform::WireWords<MessageKind, 3> messageKindWords{{
    {MessageKind::plain, ""},
    {MessageKind::notice, "notice"},
    {MessageKind::redacted, "redacted"},
}};

// An absent text equals only another absent one, so absent and empty differ. Two present texts
// match by canonical equivalence: "é" as U+00E9 equals "e" followed by U+0301.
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
    // An ordinary line keeps whatever layout the parse gave it; an event line goes on to lose it.
    if (!formatting || !activity) return formatting;
    return textAndRuns(*formatting, std::nullopt);
}

}  // namespace

std::string_view wireName(Delivery delivery) { return platform::wordOf<deliveryWords>(delivery); }

std::optional<Delivery> parseDelivery(std::string_view word) { return platform::stateOfWord<deliveryWords>(word); }

std::optional<std::string_view> wireName(MessageKind kind) {
    // Handled before the lookup, so that the table's empty word for a plain line never reaches a
    // caller.
    if (kind == MessageKind::plain) return std::nullopt;
    return platform::wordOf<messageKindWords>(kind);
}

std::optional<MessageKind> parseMessageKind(std::string_view word) {
    auto kind = platform::stateOfWord<messageKindWords>(word);
    // The table's empty entry turns "" into plain; giving none instead keeps the empty word from
    // passing as a valid kind.
    if (kind == MessageKind::plain) return std::nullopt;
    return kind;
}

MessageKind storedMessageKind(const std::optional<std::string>& word) {
    if (!word) return MessageKind::plain;
    // This reading cannot fail: an unknown word gives none from the parser and then falls back to
    // plain.
    return parseMessageKind(*word).value_or(MessageKind::plain);
}

// Written out by hand, so a new field takes part in the comparison only once it is added here. The
// optional flags keep absent apart from false.
bool ChatMessage::operator==(const ChatMessage& other) const {
    return id == other.id && sameText(clientId, other.clientId) && canonicallyEqual(sender, other.sender) &&
           canonicallyEqual(text, other.text) && canonicallyEqual(time, other.time) &&
           outgoing == other.outgoing && delivery == other.delivery && mention == other.mention &&
           sameText(activity, other.activity) && kind == other.kind && reply == other.reply &&
           sameText(editedAt, other.editedAt) && reactions == other.reactions && canEdit == other.canEdit &&
           canReact == other.canReact && canUnreact == other.canUnreact && canRedact == other.canRedact &&
           redaction == other.redaction && formatting == other.formatting;
}

void ChatMessage::write(json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.integer(id);
    out.key("clientId");
    out.stringOrNull(clientId);
    out.key("sender");
    out.string(sender);
    out.key("text");
    out.string(text);
    out.key("time");
    out.string(time);
    out.key("outgoing");
    out.boolean(outgoing);
    out.key("delivery");
    out.string(wireName(delivery));
    out.key("mention");
    out.boolean(mention);
    if (formatting) {
        out.key("formatting");
        formatting->write(out);
    }
    out.optional("activity", activity);
    if (auto word = wireName(kind)) {
        out.key("kind");
        out.string(*word);
    }
    if (reply) {
        out.key("reply");
        reply->write(out);
    }
    out.optional("editedAt", editedAt);
    // An empty list is still written, as [], while an absent one leaves the key out.
    if (reactions) {
        out.key("reactions");
        out.beginArray();
        for (const auto& reaction : *reactions) reaction.write(out);
        out.endArray();
    }
    out.optional("canEdit", canEdit);
    out.optional("canReact", canReact);
    out.optional("canUnreact", canUnreact);
    out.optional("canRedact", canRedact);
    if (redaction) {
        out.key("redaction");
        redaction->write(out);
    }
    out.endObject();
}

Result<ChatMessage> ChatMessage::fromJSON(const boost::json::value& value) {
    ChatMessage message;
    // Read apart from the message because its own kind has no absent state; a missing key becomes
    // plain below.
    std::optional<MessageKind> kind;
    json::Fields fields(value);
    fields.required("id", message.id)
        .required("sender", message.sender)
        .required("text", message.text)
        .required("time", message.time)
        .required("delivery", message.delivery, parseDelivery,
                  "is not one of \"received\", \"uncertain\", \"submitted\" or \"failed\"")
        .required("outgoing", message.outgoing)
        .optional("mention", message.mention)
        .optional("clientId", message.clientId)
        .optional("activity", message.activity)
        .optional("kind", kind, parseMessageKind, "is not one of \"notice\" or \"redacted\"")
        .optional("editedAt", message.editedAt)
        .optional("canEdit", message.canEdit)
        .optional("canReact", message.canReact)
        .optional("canUnreact", message.canUnreact)
        .optional("canRedact", message.canRedact)
        .optional("reply", message.reply, MessageReply::fromJSON)
        .optional("reactions", message.reactions)
        .optional("redaction", message.redaction, MessageRedaction::fromJSON);
    // Leaves with the field error before the text is parsed for formatting, which needs both text
    // and activity already read.
    TRY(fields.status());
    message.kind = kind.value_or(MessageKind::plain);
    message.formatting = formattingOf(message.text, message.activity);
    return message;
}

ChatMessage ChatMessage::presentedAsNetworkStatus() const {
    if (kind == MessageKind::notice) return *this;
    auto presentation = NetworkStatus::presentation(text);
    if (!presentation) return *this;
    ChatMessage presented = *this;
    // The status presentation replaces any formatting the line had; the text itself is not
    // touched.
    presented.formatting = std::move(*presentation);
    return presented;
}

// Formatting the line already has is reused, and only a line without any has its text parsed.
// Either way the result keeps just the visible text and runs, since textAndRuns starts from an
// empty value. A text that yields no formatting leaves the line unchanged.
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
