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

namespace velkin::model {

// The four delivery states; the store admits no other text.
namespace Delivery {
inline constexpr std::string_view received = "received";    // came from the network
inline constexpr std::string_view uncertain = "uncertain";  // own line stored before sending
inline constexpr std::string_view submitted = "submitted";  // own line written to the server
inline constexpr std::string_view failed = "failed";        // own line refused
}  // namespace Delivery

struct ChatMessage {
    std::int64_t id = 0;                  // row id; a line number inside multi-line rows
    std::optional<std::string> clientId;  // the device's key of a send; written as null
    std::string sender;
    std::string text;  // as sent or received, formatting codes and ACTION wrapper kept
    std::string time;  // message time format
    bool outgoing = false;
    std::string delivery;  // one of Delivery
    bool mention = false;
    std::optional<std::string> activity;  // channel event command in lower case
    std::optional<std::string> kind;      // "notice", "redacted"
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
    boost::json::value toJSON() const;
    // Requires id, sender, text, time, outgoing and delivery; "mention" defaults to false.
    // "formatting" is never read but recomputed from the text. No content rule applies.
    static Result<ChatMessage> fromJSON(const boost::json::value& json);

    // The same message with the presentation of a status line carrying a recognised
    // numeric reply; notices and other texts stay as they are.
    ChatMessage presentedAsNetworkStatus() const;

    // The same message laid out preformatted, for lines drawn as art; event lines and
    // lines already preformatted stay as they are.
    ChatMessage presentedAsArtwork() const;
};

}  // namespace velkin::model
