#pragma once
// One chat line as it leaves the history store: history pages, search results, exports,
// sync changes and the replies to sends and message actions all carry these.
//
// A plain value built field by field by its producers (the store's row reader, the message
// append, the multi-line presenter). The presentation fields, editedAt to redaction, are
// filled by the store's message-action presentation before a line reaches a device, and
// formatting by the formatting producers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/MessageActionRecords.h"
#include "core/model/MessageFormatting.h"
#include "core/model/MessageReply.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::model {

// A line's delivery: came from the network, an own line stored before sending, an own line
// written to the server, or an own line refused. The store admits no other word.
enum class Delivery { received, uncertain, submitted, failed };
std::string_view wireName(Delivery delivery);  // "received", "uncertain", "submitted", "failed"
std::optional<Delivery> parseDelivery(std::string_view word);

// What a line is besides an ordinary one: a notice, or a line whose text a deletion blanked.
// A plain line carries no kind: no "kind" key on the wire, NULL in the store.
enum class MessageKind { plain, notice, redacted };
std::optional<std::string_view> wireName(MessageKind kind);  // "notice", "redacted"; none when plain
// None for a word of no kind (the empty word included).
std::optional<MessageKind> parseMessageKind(std::string_view word);
// A stored column's kind: NULL is a plain line, and so is a word of no kind, which the store
// never writes.
MessageKind storedMessageKind(const std::optional<std::string>& word);

struct ChatMessage {
    std::int64_t id = 0;                  // row id; a line number inside multi-line rows
    std::optional<std::string> clientId;  // the device's key of a send; written as null
    std::string sender;
    std::string text;  // as sent or received, formatting codes and ACTION wrapper kept
    std::string time;  // message time format
    bool outgoing = false;
    Delivery delivery = Delivery::received;
    bool mention = false;
    std::optional<std::string> activity;  // channel event command in lower case
    MessageKind kind = MessageKind::plain;
    std::optional<MessageReply> reply;
    std::optional<std::string> editedAt;
    std::optional<std::vector<MessageReaction>> reactions;
    std::optional<bool> canEdit;
    std::optional<bool> canReact;
    std::optional<bool> canUnreact;
    std::optional<bool> canRedact;
    std::optional<MessageRedaction> redaction;
    std::optional<MessageFormatting> formatting;  // absent: the text is drawn plainly

    // Texts compare by canonical equivalence, like every text of the system.
    bool operator==(const ChatMessage& other) const;

    // Keys in the fixed device order; "clientId" is always written, null when absent.
    void write(platform::json::Writer& out) const;
    // Requires id, sender, text, time, outgoing and delivery, which must be one of its
    // words; "mention" defaults to false. "formatting" is never read but recomputed from
    // the text. No other content rule applies.
    static Result<ChatMessage> fromJSON(const boost::json::value& json);

    // The same message with the presentation of a status line carrying a recognised
    // numeric reply; notices and other texts stay as they are.
    ChatMessage presentedAsNetworkStatus() const;

    // The same message laid out preformatted, for lines drawn as art; event lines and
    // lines already preformatted stay as they are.
    ChatMessage presentedAsArtwork() const;
};

}  // namespace velkin::model
