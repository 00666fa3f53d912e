#pragma once
// Replies: the quotation of the answered message inside a chat message, the message a
// device wants to answer, and the rules that turn an outgoing text and its reply target
// into the body and tag prefix of a PRIVMSG line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::model {

struct MessageReply {
    static constexpr std::size_t quotationCharacters = 280;

    std::optional<std::int64_t> messageId;  // only when stored in the same conversation
    std::optional<std::string> sender;
    std::optional<std::string> text;  // the quotation

    // Quotes the answered text: its visible text without formatting codes or a CTCP ACTION
    // wrapper, cut to the first 280 characters (grapheme clusters). Id and sender are kept.
    static MessageReply quoting(std::optional<std::int64_t> messageId, std::optional<std::string> sender,
                                const std::optional<std::string>& text);

    bool operator==(const MessageReply& other) const;  // texts canonically

    void write(platform::json::Writer& out) const;
    // Takes the stored quotation as it is; the quotation rule is not applied again.
    static Result<MessageReply> fromJSON(const boost::json::value& json);
};

// The stored message a device wants to answer, as the history store resolved it.
struct MessageReplyTarget {
    std::int64_t messageId = 0;
    std::string sender;
    std::string text;
    std::optional<std::string> serverId;  // its msgid, when it has a usable one

    bool operator==(const MessageReplyTarget&) const = default;
};

namespace MessageReplies {

enum class TagSupport : bool { no, yes };

struct Prepared {
    std::string body;  // the text to send
    std::string tags;  // empty, or a tag section ending in one space
};

// With a reply whose server identity may be sent as a client tag, the text goes out as it
// is under "@+reply=<escaped id> "; otherwise the answered sender is addressed by name
// ("nick: text"), which fails with the nickname error when the sender is not usable.
Result<Prepared> prepare(std::string_view text, const std::optional<MessageReplyTarget>& reply,
                         TagSupport supportsTags);

// The complete PRIVMSG line without CR LF. The line without its tag prefix must fit 512
// bytes with CR LF; the body must be text without NUL or line breaks.
Result<std::string> line(std::string_view text, std::string_view target,
                         const std::optional<MessageReplyTarget>& reply, TagSupport supportsTags);

}  // namespace MessageReplies
}  // namespace velkin::model
