/*
 * Takes incoming lines from the connection to the store, the journal and the push source. A
 * channel line is first judged against the ignore rules and highlight words, then receiveLine
 * drops replays and fills in the delivery and unread fields, and storeLine appends it. The order
 * matters: the journal entry needs the stored message, and push is offered a line only after both.
 * A storage error ends the road at that step, so nothing after it reports the line.
 */
#include <algorithm>

#include "core/push/NotificationDecision.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/PushSource.h"
#include "core/store/Store.h"

namespace velkin::service {

// An unknown network is an error, while a line for a channel that is not saved, or from a hidden
// sender, is dropped with success. Callers cannot read success as "stored".
Status BouncerService::receiveChannelMessage(const std::string& networkId, const std::string& conversationId,
                                             const model::IRCUserIdentity& identity, const std::string& text,
                                             const std::string& time, bool mention, bool own,
                                             model::MessageKind kind,
                                             const std::optional<model::IRCMessageReference>& reference) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    const auto& config = network->config;
    if (!network->savedChannel(conversationId)) return {};

    // Judged before the store is touched, so a hidden sender's line leaves no message, unread
    // count or notification. The result also feeds the notification decision below.
    const auto sender = push::IncomingSender::of(own, identity, config.ignoreRules, network->mapping);
    if (sender.hidden()) return {};
    const auto notification =
        push::lineNotification(sender, conversationId == config.id, mention, text, config.highlightWords);

    std::optional<model::MessageReplyTarget> replyTarget;
    // The reply is resolved within the same conversation, before the line is appended. If the
    // lookup fails, the line is not stored at all.
    if (reference && reference->replyServerId) {
        replyTarget = TRY(store.referencedMessage(conversationId, *reference->replyServerId));
    }

    return receiveLine(*network,
                       {
                           .scope = conversationId,
                           .sender = identity.nickname,
                           .text = text,
                           .time = time,
                           .outgoing = own,
                           .kind = kind,
                           .replyTarget = std::move(replyTarget),
                       },
                       notification, identity, reference);
}

// `line` is taken by value because its delivery, mention, unread, notification and reference
// fields are set here; whatever the caller put into the first four is overwritten. `stored` runs
// once the line is appended and before the journal hears of it, and does not run for a replay.
Status BouncerService::receiveLine(Network& network, store::MessageAppend line,
                                   const push::LineNotification& notification, const model::IRCUserIdentity& sender,
                                   const std::optional<model::IRCMessageReference>& reference,
                                   const std::function<void()>& stored) {
    // A line the server sends again (a channel's recent history, replayed at every join)
    // carries the id it had the first time: the conversation holds it already.
    if (reference && reference->serverId && TRY(store.holdsServerId(line.scope, *reference->serverId))) return {};
    line.delivery = model::Delivery::received;
    line.mention = notification.highlighted;
    line.countsUnread = notification.countsUnread;
    line.notificationEligible = notification.countsNotification;
    // A reference that carries none of these three ids is left out of the stored line.
    if (reference && (reference->serverId || reference->replyServerId || reference->serverAccount))
        line.reference = reference;
    auto message = TRY(storeLine(line, [&](model::ChatMessage&) {
        if (stored) stored();
    }));
    // Needs the stored message, so it follows storeLine; a line that failed to store or was a
    // replay never gets here.
    if (notification.offered) pushSource->offerLine(network, line.scope, message, notification, sender);
    return {};
}

// Appends the line, then lets `stored` see the message by reference: changes made there reach both
// the journal and the returned message. The read state is asked for after the append, so that it
// can take the new line into account.
Result<model::ChatMessage> BouncerService::storeLine(const store::MessageAppend& line,
                                                     const std::function<void(model::ChatMessage&)>& stored) {
    auto message = TRY(store.appendMessage(line));
    if (stored) stored(message);
    journal->append(SyncJournal::Message{line.scope, message, journalReadState(line.scope)});
    return message;
}

}  // namespace velkin::service
