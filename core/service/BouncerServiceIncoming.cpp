#include <algorithm>

#include "core/model/HighlightWords.h"
#include "core/model/IRCFormatting.h"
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

    // "hide" leaves no trace; "silence" keeps the line without notifying.
    const auto ignored = own ? std::nullopt : ignoreAction(*network, identity);
    if (ignored == model::IgnoreAction::hide) return {};
    static const std::vector<std::string> noWords;
    const bool highlighted =
        !own && (mention || model::HighlightWords::matches(text, config.highlightWords.value_or(noWords)));
    const bool notificationEligible = !own && !ignored;

    std::optional<model::MessageReplyTarget> replyTarget;
    if (reference && reference->replyServerId) {
        auto target = store.referencedMessage(conversationId, *reference->replyServerId);
        if (!target) return target.error();
        replyTarget = std::move(*target);
    }

    store::MessageAppend line{
        .scope = conversationId,
        .sender = identity.nickname,
        .text = text,
        .time = time,
        .outgoing = own,
        .delivery = std::string(model::Delivery::received),
        .kind = kind,
        .replyTarget = std::move(replyTarget),
        .mention = highlighted,
        .countsUnread = !own,
        .notificationEligible = notificationEligible,
    };
    auto appended = appendReceived(std::move(line), reference);
    if (!appended) return appended.error();
    const model::ChatMessage& message = *appended;

    journal->append(SyncJournal::Message{conversationId, message, journalReadState(conversationId)});

    if (own || !notificationEligible || conversationId == config.id || message.outgoing || message.activity ||
        !onPushCandidate)
        return {};
    const bool direct = network->directMessages.contains(conversationId);
    offerPushCandidate(push::PushCandidate{config.id, conversationId, message.id, highlighted, direct, identity});
    return {};
}

Result<model::ChatMessage> BouncerService::appendReceived(store::MessageAppend line,
                                                          const std::optional<model::IRCMessageReference>& reference) {
    if (reference && (reference->serverId || reference->replyServerId || reference->serverAccount))
        line.reference = reference;
    auto stored = store.appendMessage(line);
    if (!stored) return stored.error();

    model::ChatMessage message;
    message.id = stored->id;
    message.sender = std::move(line.sender);
    message.time = std::move(line.time);
    message.outgoing = line.outgoing;
    message.delivery = std::move(line.delivery);
    message.mention = line.mention;
    message.kind = std::move(line.kind);
    message.reply = stored->reply;
    message.formatting = model::IRCFormatting::parse(line.text, model::IRCFormatting::Preformatted::no,
                                                     model::IRCFormatting::Prepared::no);
    message.text = std::move(line.text);
    return message;
}

}  // namespace velkin::service
