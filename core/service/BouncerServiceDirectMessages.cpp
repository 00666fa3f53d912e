// Private conversations and private notices: which conversation a nickname finds under the
// network's case mapping, the road of a private line or notice into history, the upkeep of
// conversations when a peer changes nickname, the server refuses a private message or
// announces another case mapping, and the sentences and device view of each nickname's
// conversations. The list itself is `DirectConversations`, the partners' profiles
// `DirectProfiles`.

#include <algorithm>

#include "core/model/IRCFormatting.h"
#include "core/model/NetworkStatus.h"
#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/push/NotificationDecision.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/DirectProfiles.h"
#include "core/service/PushSource.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// The sentence a conversation shows beside its place among those of its nickname.
void settleDirectError(DirectConversations& direct, std::size_t position, std::size_t ordinary) {
    const auto& conversation = direct[position];
    if (conversation.collisionInbox) {
        direct.setError(position, std::string(store::DirectConversation::collisionInboxSentence));
    } else if (ordinary >= 2) {
        direct.setError(position, std::string(store::DirectConversation::ambiguousSentence));
    } else if (conversation.error == store::DirectConversation::ambiguousSentence) {
        direct.setError(position, std::nullopt);
    }
    // Any other error is the server's last refusal and stays until the peer speaks.
}

void settleDirectGroup(DirectConversations& direct, const std::vector<std::size_t>& positions) {
    std::size_t ordinary = 0;
    for (auto position : positions) ordinary += !direct[position].collisionInbox;
    for (auto position : positions) settleDirectError(direct, position, ordinary);
}

}  // namespace

Result<store::DirectConversation> BouncerService::directConversation(Network& network, const std::string& nickname,
                                                              Incoming incoming) {
    // What the user types keeps the strict rule; the server vouches for the names it sends.
    TRY(incoming == Incoming::yes ? model::Validation::serverNickname(nickname)
                                  : model::Validation::nickname(nickname));
    if (sameNickname(nickname, network.state.nick, network.mapping))
        return APIError{400, "Choose another person's nickname for a private conversation."};
    const auto& direct = network.directMessages;
    auto matches = matchingDirect(network, nickname);
    if (matches.size() == 1) return direct[matches.front()];
    if (matches.empty()) return createDirect(network, nickname, false);
    if (incoming == Incoming::no) return APIError{409, std::string(store::DirectConversation::ambiguousSentence)};
    for (auto position : direct.folded(direct.fold(nickname)))
        if (direct[position].collisionInbox) return direct[position];
    return createDirect(network, nickname, true);
}

Result<store::DirectConversation> BouncerService::createDirect(Network& network, const std::string& nickname,
                                                        bool collisionInbox) {
    store::DirectConversation conversation{platform::UUID::random().lowercase(), network.config.id, nickname,
                                    collisionInbox, std::nullopt};
    TRY(store.saveDirectConversation(conversation));
    network.directMessages.add(conversation);
    pushSource->trackOpened(network, conversation.id);
    network.state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    refreshDirectStates(network, {network.directMessages.fold(nickname)});
    journal->metadataChanged();
    if (auto readState = journalReadState(conversation.id))
        journal->append(SyncJournal::ReadStateChanged{std::move(*readState)});
    // The refresh may have given the new conversation its ambiguity sentence.
    return network.directMessages.back();
}

Status BouncerService::receiveDirectMessage(const std::string& networkId, const std::string& sender,
                                            const std::string& text, const std::string& time, bool mention,
                                            const std::optional<model::IRCUserIdentity>& identity,
                                            const std::optional<model::IRCMessageReference>& reference) {
    checkLoop();
    Network* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    const model::IRCUserIdentity senderIdentity = identity ? *identity : model::IRCUserIdentity{sender};
    const bool selfSent = sameNickname(sender, network->state.nick, network->mapping);
    // A hidden sender's line opens no conversation.
    const auto incoming =
        push::IncomingSender::of(selfSent, senderIdentity, network->config.ignoreRules, network->mapping);
    if (incoming.hidden()) return {};

    // A line assembled from a batch keeps the nickname its sender opened the batch with; one
    // who renamed meanwhile is found under the nickname held now (the routing nickname), which
    // the conversation has followed. The wire brings no own private line here: the service
    // records those when it sends them.
    const std::string peer = reference && reference->routingNickname ? *reference->routingNickname : sender;
    auto conversation = TRY(directConversation(*network, peer, Incoming::yes));
    const std::string scope = conversation.id;

    const auto notification =
        push::lineNotification(incoming, scope == network->config.id, mention, text, network->config.highlightWords);

    std::optional<model::MessageReplyTarget> replyTarget;
    if (reference && reference->replyServerId) {
        replyTarget = TRY(store.referencedMessage(scope, *reference->replyServerId));
    }

    // A line from the peer shows the earlier refusal no longer holds.
    const auto refusalLifted = [&] {
        if (conversation.collisionInbox || matchingDirect(*network, peer).size() != 1) return;
        auto& direct = network->directMessages;
        auto held = direct.position(scope);
        if (held && direct[*held].error) {
            direct.setError(*held, std::nullopt);
            refreshDirectStates(*network, {direct.fold(direct[*held].nickname)});
            journal->metadataChanged();
        }
    };
    return receiveLine(*network,
                       {
                           .scope = scope,
                           .sender = sender,
                           .text = text,
                           .time = time,
                           .outgoing = false,
                           .replyTarget = std::move(replyTarget),
                       },
                       notification, senderIdentity, reference, refusalLifted);
}

Status BouncerService::receivePrivateNotice(const std::string& networkId, const model::IRCUserIdentity& identity,
                                            const std::string& text, const std::string& time, bool mention,
                                            bool own, platform::MonoTime now,
                                            const std::optional<model::IRCMessageReference>& reference) {
    checkLoop();
    Network* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    TRY(model::Validation::serverNickname(identity.nickname));
    const bool isOwn = own || sameNickname(identity.nickname, network->state.nick, network->mapping);
    const auto sender = push::IncomingSender::of(isOwn, identity, network->config.ignoreRules, network->mapping);
    if (sender.hidden()) return {};

    std::string peer = identity.nickname;
    if (isOwn && reference && reference->wireTarget) peer = *reference->wireTarget;
    if (!isOwn && reference && reference->routingNickname) peer = *reference->routingNickname;

    const std::string statusScope = network->config.id;
    std::string scope = statusScope;
    std::vector<const store::DirectConversation*> candidates;
    const auto& direct = network->directMessages;
    for (auto position : direct.folded(direct.fold(peer))) candidates.push_back(&direct[position]);
    if (candidates.size() == 1 && !candidates.front()->collisionInbox) {
        scope = candidates.front()->id;
    } else if (candidates.empty()) {
        // Without a conversation of its own, the notice goes where the user is looking.
        const auto& channels = network->state.channels;
        auto shown = typing->lastShown(network->config.id, now, [&](const std::string& id) {
            return std::ranges::find(channels, id, &ChannelState::id) != channels.end();
        });
        if (shown) scope = *shown;
    }

    const auto notification =
        push::lineNotification(sender, scope == statusScope, mention, text, network->config.highlightWords);
    const std::string storedText = model::NetworkStatus::redacted(text, network->config);
    // A notice never answers a message: its row carries no local reply-to id.
    return receiveLine(*network,
                       {
                           .scope = scope,
                           .sender = identity.nickname,
                           .text = storedText,
                           .time = time,
                           .outgoing = isOwn,
                           .kind = model::MessageKind::notice,
                       },
                       notification, identity, reference);
}

Status BouncerService::peerNicknameChanged(const std::string& networkId, const std::string& previous,
                                           const std::string& replacement) {
    checkLoop();
    Network* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    auto matches = matchingDirect(*network, previous);
    if (matches.size() != 1) return {};
    TRY(model::Validation::serverNickname(replacement));
    auto& direct = network->directMessages;
    auto renamed = direct[matches.front()];
    renamed.nickname = replacement;
    renamed.error.reset();
    TRY(store.saveDirectConversation(renamed));
    // Another conversation may already use the new nickname; the refresh marks both.
    // Leases and typers were made towards the old nickname.
    typing->conversationEnded(network->config.id, renamed.id);
    direct.rename(matches.front(), replacement);
    direct.setError(matches.front(), std::nullopt);
    refreshDirectStates(*network, {direct.fold(previous), direct.fold(replacement)});
    journal->metadataChanged();
    return {};
}

void BouncerService::directMessageError(const std::string& networkId, const std::string& recipient,
                                        const std::string& reason) {
    Network* network = findNetwork(networkId);
    if (!network) return;
    auto matches = matchingDirect(*network, recipient);
    if (matches.empty()) return;
    for (auto index : matches) network->directMessages.setError(index, reason);
    refreshDirectStates(*network, {network->directMessages.fold(recipient)});
    journal->metadataChanged();
}

Result<BouncerState> BouncerService::openDirectMessage(const store::DirectOpenRequest& request) {
    checkLoop();
    Network* network = findNetwork(request.networkId);
    if (!network) return unknownNetwork();
    auto conversation = TRY(directConversation(*network, request.nickname, Incoming::no));
    return state(conversation.id);
}

void BouncerService::refreshDirectStates(Network& network, std::vector<std::string> keys) {
    auto& direct = network.directMessages;
    auto& shown = network.state.directMessages;
    std::ranges::sort(keys);
    keys.erase(std::ranges::unique(keys).begin(), keys.end());
    for (const auto& key : keys) {
        const auto& positions = direct.folded(key);
        settleDirectGroup(direct, positions);
        for (auto position : positions) {
            const auto& conversation = direct[position];
            shown[position] = {conversation.id, conversation.nickname, conversation.error};
        }
    }
    directProfiles->refreshPartners(network, std::move(keys));
}

void BouncerService::refreshDirectStates(Network& network) {
    auto& direct = network.directMessages;
    for (const auto& key : direct.keys()) settleDirectGroup(direct, direct.folded(key));
    network.state.directMessages.clear();
    for (const auto& conversation : direct)
        network.state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    directProfiles->refresh(network);
}

Status BouncerService::directMappingChanged(const std::string& networkId, model::IRCCaseMapping mapping) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    if (network->mapping == mapping) return {};
    TRY(store.saveDirectMapping(networkId, mapping));
    // Typing state is keyed by folded names: it starts over under the new mapping.
    typing->mappingChanged(networkId);
    network->mapping = mapping;
    network->directMessages.remap(mapping);
    network->state.caseMapping = std::string(model::toString(mapping));
    auto inbox = network->invitations;
    inbox.reconcile(mapping);
    TRY(saveInvitations(std::move(inbox), *network));
    refreshDirectStates(*network);
    journal->metadataChanged();
    return {};
}

}  // namespace velkin::service
