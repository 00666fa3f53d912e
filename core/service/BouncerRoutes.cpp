/*
 * Answers each route by calling a virtual operation that the service implements and writing the
 * record it returns as JSON text. Operations that finish within the call go through writtenState,
 * those that return a future through writtenStateLater, and an error is handed on with nothing
 * written. The long poll stands apart: its id travels beside the future, and cancelling or
 * hastening it goes to the journal under that id.
 */
#include "core/service/BouncerRoutes.h"

#include "core/service/BouncerState.h"
#include "core/service/BouncerSync.h"
#include "core/service/SyncJournal.h"

namespace velkin::service {

namespace {

namespace json = platform::json;

// The state's member list, when it has one, becomes the reply's own buffer.
Result<JSONReply> writtenState(Result<BouncerState> state) {
    if (!state) return state.error();
    // The state was taken by value and is not used again, so its contents can be moved into the
    // text rather than copied. pollSync writes with the same slash setting; keep the two alike.
    return JSONReply{std::move(*state).serialized(json::Slash::escaped)};
}

// A state already there is written at once, so that the route can answer in the same turn.
Future<JSONReply> writtenStateLater(platform::Loop& loop, Future<BouncerState> state) {
    // Goes through writtenState as a whole, so that the immediate reply and the synchronous routes
    // are written in the same way.
    if (auto ready = state.takeSettled()) return makeReadyFuture(loop, writtenState(std::move(*ready)));
    // Reached only when nothing was taken above, so the future is still intact. The continuation
    // accepts a record, not a Result, and therefore has no error case of its own.
    return state.then([](BouncerState settled) { return writtenState(std::move(settled)); });
}

}  // namespace

Future<JSONReply> BouncerRoutes::stateReply(const std::optional<std::string>& conversationId) {
    return writtenStateLater(replyLoop, countedState(conversationId));
}

// Splits the poll in two: the id goes out at once, while the reply may still be pending, so that
// the caller can name the poll to cancelSync or answerSyncNow. The record is written only when the
// future settles.
ConversationRoutes::SyncReply BouncerRoutes::pollSync(const std::optional<std::string>& conversationId,
                                                      const std::optional<std::string>& cursor) {
    auto poll = sync(conversationId, cursor);
    return SyncReply{std::move(poll.id), poll.future.then([](BouncerSync reply) {
                         return JSONReply{std::move(reply).serialized(json::Slash::escaped)};
                     })};
}

// The journal is asked of the service at each call. As syncJournal is implemented by the derived
// class, it must not be used from this base's constructor or destructor.
void BouncerRoutes::cancelSync(const std::string& id) { syncJournal().cancel(id); }

// Returns nothing itself; the poll's reply travels by the future that pollSync gave out.
void BouncerRoutes::answerSyncNow(const std::string& id) { syncJournal().answerNow(id); }

// Like the other routes that return a Result, this one runs the operation and writes the state
// before it returns, so both costs fall on the caller's turn.
Result<JSONReply> BouncerRoutes::closeConversationReply(const CloseConversationRequest& request) {
    return writtenState(closeConversation(request));
}

Result<JSONReply> BouncerRoutes::openDirectMessageReply(const store::DirectOpenRequest& request) {
    return writtenState(openDirectMessage(request));
}

Result<JSONReply> BouncerRoutes::addIgnoreRuleReply(const IgnoreRuleRequest& request) {
    return writtenState(addIgnoreRule(request));
}

Result<JSONReply> BouncerRoutes::setIgnoreActionReply(const IgnoreActionRequest& request) {
    return writtenState(setIgnoreAction(request));
}

Result<JSONReply> BouncerRoutes::removeIgnoreRuleReply(const IgnoreRemoveRequest& request) {
    return writtenState(removeIgnoreRule(request));
}

Result<JSONReply> BouncerRoutes::respondChannelInvitationReply(
    const channels::ChannelInvitationResponseRequest& request) {
    return writtenState(respondChannelInvitation(request));
}

Result<JSONReply> BouncerRoutes::joinReply(const channels::JoinRequest& request) {
    return writtenState(join(request));
}

Result<JSONReply> BouncerRoutes::leaveReply(const std::string& conversationId) {
    return writtenState(leave(conversationId));
}

// Unlike the changes around it, this one may settle on a later turn, so its caller must be ready
// for a reply that is still pending.
Future<JSONReply> BouncerRoutes::manageChannelReply(const model::ChannelManagementRequest& request) {
    return writtenStateLater(replyLoop, manageChannel(request));
}

// An absent beforeChannelId is passed on as absent; no position is chosen here.
Result<JSONReply> BouncerRoutes::reorderChannelReply(const std::string& networkId, const std::string& channelId,
                                                     const std::optional<std::string>& beforeChannelId) {
    return writtenState(reorderChannel(networkId, channelId, beforeChannelId));
}

Result<JSONReply> BouncerRoutes::addNetworkReply(const model::NetworkRequest& request) {
    return writtenState(addNetwork(request));
}

// The three identity values stay optional on the way through, so the service can tell one left out
// from one sent empty.
Result<JSONReply> BouncerRoutes::connectReply(const std::string& networkId, const std::optional<std::string>& nick,
                                              const std::optional<std::string>& realName,
                                              const std::optional<std::string>& ident) {
    return writtenState(connect(networkId, nick, realName, ident));
}

Result<JSONReply> BouncerRoutes::disconnectReply(const std::string& networkId) {
    return writtenState(disconnect(networkId));
}

Result<JSONReply> BouncerRoutes::removeNetworkReply(const std::string& networkId) {
    return writtenState(removeNetwork(networkId));
}

Result<JSONReply> BouncerRoutes::setIdentityDefaultsReply(const model::IdentityDefaultsRequest& request) {
    return writtenState(setIdentityDefaults(request));
}

Result<JSONReply> BouncerRoutes::setNetworkSettingsReply(const model::NetworkSettingsRequest& request) {
    return writtenState(setNetworkSettings(request));
}

// Nothing of the request is copied into the reply here; the device receives just what the returned
// state writes.
Result<JSONReply> BouncerRoutes::setSASLReply(const irc::NetworkSASLRequest& request) {
    return writtenState(setSASL(request));
}

}  // namespace velkin::service
