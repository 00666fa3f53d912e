#pragma once
// A message built as one JSON value, key by key, as it was once written: the reference the
// tests hold the message writer's bytes against. The daemon writes messages straight from
// their fields and never builds them as values.

#include "core/platform/JSONFwd.h"

namespace velkin::model {
struct ChatMessage;
struct MessageFormatting;
struct MessageReaction;
struct MessageRedaction;
struct MessageReply;
}  // namespace velkin::model

namespace velkin::testing {

// id, clientId (null when absent), sender, text, time, outgoing, delivery, mention, then
// formatting, activity, kind, reply, editedAt, reactions, the four permissions and
// redaction, each left out when absent.
boost::json::value referenceJSON(const model::ChatMessage& message);
// plainText, runs, then layout, markup, codeBlock, quoteDepth and rows, each left out when
// absent; in a run, false flags and absent colours are left out.
boost::json::value referenceJSON(const model::MessageFormatting& formatting);
// messageId, sender, text, each left out when absent.
boost::json::value referenceJSON(const model::MessageReply& reply);
// value, count, reacted, senders.
boost::json::value referenceJSON(const model::MessageReaction& reaction);
// sender, time, then reason when present.
boost::json::value referenceJSON(const model::MessageRedaction& redaction);

}  // namespace velkin::testing
