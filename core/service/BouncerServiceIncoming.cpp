#include <algorithm>

#include "core/model/IRCFormatting.h"
#include "core/push/NotificationDecision.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

Status BouncerService::receiveChannelMessage(const std::string& networkId, const std::string& conversationId,
                                             const model::IRCUserIdentity& identity, const std::string& text,
                                             const std::string& time, bool mention, bool own,
                                             const std::optional<std::string>& kind,
                                             const std::optional<model::IRCMessageReference>& reference) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return APIError{409, "Unknown network."};
    const auto& config = network->config;
    if (!network->savedChannel(conversationId)) return {};

    const auto sender = push::IncomingSender::of(own, identity, config.ignoreRules, network->mapping);
    if (sender.hidden()) return {};
    const auto notification =
        push::lineNotification(sender, conversationId == config.id, mention, text, config.highlightWords);

    std::optional<model::MessageReplyTarget> replyTarget;
    if (reference && reference->replyServerId) {
        replyTarget = TRY(store.referencedMessage(conversationId, *reference->replyServerId));
    }

    store::MessageAppend line{
        .scope = conversationId,
        .sender = identity.nickname,
        .text = text,
        .time = time,
        .outgoing = own,
        .delivery = model::Delivery::received,
        .kind = kind,
        .replyTarget = std::move(replyTarget),
        .mention = notification.highlighted,
        .countsUnread = notification.countsUnread,
        .notificationEligible = notification.countsNotification,
    };
    auto appended = appendReceived(std::move(line), reference);
    if (!appended) return appended.error();
    const model::ChatMessage& message = *appended;

    journal->append(SyncJournal::Message{conversationId, message, journalReadState(conversationId)});

    if (notification.offered) offerPushCandidate(*network, conversationId, message, notification, identity);
    return {};
}

Result<model::ChatMessage> BouncerService::appendReceived(store::MessageAppend line,
                                                          const std::optional<model::IRCMessageReference>& reference) {
    if (reference && (reference->serverId || reference->replyServerId || reference->serverAccount))
        line.reference = reference;
    auto stored = TRY(store.appendMessage(line));

    model::ChatMessage message;
    message.id = stored.id;
    message.sender = std::move(line.sender);
    message.time = std::move(line.time);
    message.outgoing = line.outgoing;
    message.delivery = line.delivery;
    message.mention = line.mention;
    message.kind = std::move(line.kind);
    message.reply = stored.reply;
    message.formatting = model::IRCFormatting::parse(line.text, model::IRCFormatting::Preformatted::no,
                                                     model::IRCFormatting::Prepared::no);
    message.text = std::move(line.text);
    return message;
}

}  // namespace velkin::service
