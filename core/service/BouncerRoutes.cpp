#include "core/service/BouncerRoutes.h"

#include "core/service/BouncerService.h"

namespace velkin::service {

namespace {

namespace json = platform::json;

// The state's member list, when it has one, becomes the reply's own buffer.
Result<JSONReply> writtenState(Result<BouncerState> state) {
    if (!state) return state.error();
    return JSONReply{std::move(*state).serialized(json::Slash::escaped)};
}

// A state already there is written at once, so that the route can answer in the same turn.
Future<JSONReply> writtenStateLater(platform::Loop& loop, Future<BouncerState> state) {
    if (auto ready = state.takeSettled()) return makeReadyFuture(loop, writtenState(std::move(*ready)));
    return state.then([](BouncerState settled) { return writtenState(std::move(settled)); });
}

}  // namespace

BouncerService& BouncerRoutes::service() { return static_cast<BouncerService&>(*this); }

Future<JSONReply> BouncerRoutes::stateReply(const std::optional<std::string>& conversationId) {
    return writtenStateLater(service().loop, service().countedState(conversationId));
}

ConversationRoutes::SyncReply BouncerRoutes::pollSync(const std::optional<std::string>& conversationId,
                                                      const std::optional<std::string>& cursor) {
    auto poll = service().sync(conversationId, cursor);
    return SyncReply{std::move(poll.id), poll.future.then([](BouncerSync reply) {
                         return JSONReply{std::move(reply).serialized(json::Slash::escaped)};
                     })};
}

void BouncerRoutes::cancelSync(const std::string& id) { service().syncJournal().cancel(id); }

void BouncerRoutes::answerSyncNow(const std::string& id) { service().syncJournal().answerNow(id); }

Result<JSONReply> BouncerRoutes::closeConversationReply(const CloseConversationRequest& request) {
    return writtenState(service().closeConversation(request));
}

Result<JSONReply> BouncerRoutes::openDirectMessageReply(const store::DirectOpenRequest& request) {
    return writtenState(service().openDirectMessage(request));
}

Result<JSONReply> BouncerRoutes::addIgnoreRuleReply(const IgnoreRuleRequest& request) {
    return writtenState(service().addIgnoreRule(request));
}

Result<JSONReply> BouncerRoutes::setIgnoreActionReply(const IgnoreActionRequest& request) {
    return writtenState(service().setIgnoreAction(request));
}

Result<JSONReply> BouncerRoutes::removeIgnoreRuleReply(const IgnoreRemoveRequest& request) {
    return writtenState(service().removeIgnoreRule(request));
}

Result<JSONReply> BouncerRoutes::respondChannelInvitationReply(
    const channels::ChannelInvitationResponseRequest& request) {
    return writtenState(service().respondChannelInvitation(request));
}

Result<JSONReply> BouncerRoutes::joinReply(const channels::JoinRequest& request) {
    return writtenState(service().join(request));
}

Result<JSONReply> BouncerRoutes::leaveReply(const std::string& conversationId) {
    return writtenState(service().leave(conversationId));
}

Future<JSONReply> BouncerRoutes::manageChannelReply(const model::ChannelManagementRequest& request) {
    return writtenStateLater(service().loop, service().manageChannel(request));
}

Result<JSONReply> BouncerRoutes::reorderChannelReply(const std::string& networkId, const std::string& channelId,
                                                     const std::optional<std::string>& beforeChannelId) {
    return writtenState(service().reorderChannel(networkId, channelId, beforeChannelId));
}

Result<JSONReply> BouncerRoutes::addNetworkReply(const model::NetworkRequest& request) {
    return writtenState(service().addNetwork(request));
}

Result<JSONReply> BouncerRoutes::connectReply(const std::string& networkId, const std::optional<std::string>& nick,
                                              const std::optional<std::string>& realName,
                                              const std::optional<std::string>& ident) {
    return writtenState(service().connect(networkId, nick, realName, ident));
}

Result<JSONReply> BouncerRoutes::disconnectReply(const std::string& networkId) {
    return writtenState(service().disconnect(networkId));
}

Result<JSONReply> BouncerRoutes::removeNetworkReply(const std::string& networkId) {
    return writtenState(service().removeNetwork(networkId));
}

Result<JSONReply> BouncerRoutes::setIdentityDefaultsReply(const model::IdentityDefaultsRequest& request) {
    return writtenState(service().setIdentityDefaults(request));
}

Result<JSONReply> BouncerRoutes::setNetworkSettingsReply(const model::NetworkSettingsRequest& request) {
    return writtenState(service().setNetworkSettings(request));
}

Result<JSONReply> BouncerRoutes::setSASLReply(const irc::NetworkSASLRequest& request) {
    return writtenState(service().setSASL(request));
}

}  // namespace velkin::service
