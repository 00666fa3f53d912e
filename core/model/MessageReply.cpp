/*
 * Turns an answered message into a short quotation, stores and restores that quotation as JSON,
 * and builds the PRIVMSG line that carries a reply. Quoting strips formatting first and cuts last,
 * while reading JSON skips both steps. For sending, the line builder first asks for a body and a
 * tag prefix, then checks the body and measures the line before it puts the tags in front. Nothing
 * here keeps state between calls.
 */
#include "core/model/MessageReply.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "core/model/IRCFormatting.h"
#include "core/model/IRCMessage.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/Validation.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

namespace json = platform::json;


struct UTextClose {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

// The first `count` user-perceived characters (extended grapheme clusters) of the text.
std::string firstCharacters(std::string_view text, std::size_t count) {
    if (text.size() <= count) return std::string(text);  // never more characters than bytes
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextClose> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    // Both ICU calls share one status, and ICU functions do nothing once it holds a failure, so
    // the single check below covers both. The root locale keeps the cut independent of the host's
    // language settings.
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status)) return std::string(text);
    // Over UTF-8 text the boundaries are byte offsets.
    std::int32_t boundary = breaks->first();
    // With count 2, an "e" plus a combining acute (3 bytes) followed by "xy" has boundaries 0, 3,
    // 4 and 5; two steps reach 4, so the accent stays with its letter and "x" is the last
    // character kept.
    for (std::size_t i = 0; i < count && boundary != icu::BreakIterator::DONE; ++i) boundary = breaks->next();
    // DONE means the text ran out before `count` characters, so all of it fits.
    if (boundary == icu::BreakIterator::DONE) return std::string(text);
    return std::string(text.substr(0, static_cast<std::size_t>(boundary)));
}

// The IRCv3 tag value escapes needed for an id that holds no control character.
std::string escapeTagValue(std::string_view value) {
    std::string escaped;
    escaped.reserve(value.size());
    // One pass over the input keeps the added backslashes from being escaped again: "a;b c"
    // becomes "a\:b\sc".
    for (char c : value) {
        if (c == '\\') escaped += "\\\\";
        else if (c == ';') escaped += "\\:";
        else if (c == ' ') escaped += "\\s";
        else escaped += c;
    }
    return escaped;
}

}  // namespace

MessageReply MessageReply::quoting(std::optional<std::int64_t> messageId, std::optional<std::string> sender,
                                   const std::optional<std::string>& text) {
    MessageReply reply{messageId, std::move(sender), std::nullopt};
    if (!text) return reply;
    auto formatting = IRCFormatting::parse(*text, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::no);
    // Text that cannot be parsed is quoted raw. Codes and the wrapper are gone before the cut, so
    // they do not use up any of the 280 characters.
    const std::string visible = formatting ? formatting->plainText : *text;
    reply.text = firstCharacters(IRCFormatting::withoutActionWrapper(visible), quotationCharacters);
    return reply;
}

bool MessageReply::operator==(const MessageReply& other) const {
    const auto sameText = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        // Two absent texts are equal, but an absent one never equals a present one, not even an
        // empty one.
        return a && b ? platform::unicode::canonicallyEqual(*a, *b) : a.has_value() == b.has_value();
    };
    return messageId == other.messageId && sameText(sender, other.sender) && sameText(text, other.text);
}

void MessageReply::write(json::Writer& out) const {
    out.beginObject();
    if (messageId) {
        out.key("messageId");
        out.integer(*messageId);
    }
    out.optional("sender", sender);
    out.optional("text", text);
    out.endObject();
}

Result<MessageReply> MessageReply::fromJSON(const boost::json::value& value) {
    MessageReply reply;
    json::Fields fields(value);
    fields.optional("messageId", reply.messageId).optional("sender", reply.sender).optional("text", reply.text);
    return fields.finish(std::move(reply));
}

namespace MessageReplies {

Result<Prepared> prepare(std::string_view text, const std::optional<MessageReplyTarget>& reply,
                         TagSupport supportsTags) {
    if (!reply) return Prepared{std::string(text), {}};
    if (reply->serverId && supportsTags == TagSupport::yes && IRCMessageReference::isValidID(*reply->serverId))
        return Prepared{std::string(text), "@+reply=" + escapeTagValue(*reply->serverId) + " "};
    // The sender is checked only on this path, because only here does it become part of the body.
    TRY(Validation::serverNickname(reply->sender));
    return Prepared{reply->sender + ": " + std::string(text), {}};
}

Result<std::string> line(std::string_view text, std::string_view target,
                         const std::optional<MessageReplyTarget>& reply, TagSupport supportsTags) {
    auto prepared = TRY(prepare(text, reply, supportsTags));
    // The check sees the body with any "nick: " prefix, and its own error is replaced by this 400.
    if (auto valid = Validation::messageText(prepared.body); !valid)
        return APIError{400, "Message must contain text without NUL or line breaks."};
    std::string proper = "PRIVMSG " + std::string(target) + " :" + prepared.body;
    // Tags are left out of the measure: "PRIVMSG #a :hi" counts 14 bytes with a reply tag, but 21
    // when the body becomes "alice: hi".
    if (proper.size() > IRCMessage::maximumLineBytes)
        return APIError{400, "Message must fit one IRC line (512 bytes including framing and any reply nickname)."};
    return prepared.tags + proper;
}

}  // namespace MessageReplies
}  // namespace velkin::model
