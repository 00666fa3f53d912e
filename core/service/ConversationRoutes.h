#pragma once
// What the conversation routes need of the service: the snapshot, the long poll, history
// pages and read marks, opening and closing conversations, ignore rules and invitations.
// Implemented by `BouncerService`; a route holds it for the one request it answers.

#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Future.h"

namespace velkin::store {
struct DirectOpenRequest;
struct HistoryAnchor;
struct HistoryPage;
struct ReadState;
}  // namespace velkin::store
namespace velkin::channels {
struct ChannelInvitationResponseRequest;
}

namespace velkin::service {

struct BouncerState;
struct BouncerSync;
struct CloseConversationRequest;
struct IgnoreActionRequest;
struct IgnoreRemoveRequest;
struct IgnoreRuleRequest;
struct ReadRequest;
class SyncJournal;

class ConversationRoutes {
public:
    // The whole state, once every read state is counted; with a conversation id also that
    // conversation's newest messages.
    virtual Future<BouncerState> countedState(const std::optional<std::string>& conversationId) = 0;

    struct SyncPoll {
        std::optional<std::string> id;  // the parked poll, to cancel when its device goes away
        Future<BouncerSync> future;
    };
    virtual SyncPoll sync(const std::optional<std::string>& conversationId,
                          const std::optional<std::string>& cursor) = 0;
    // Where a parked poll is cancelled.
    virtual SyncJournal& syncJournal() = 0;

    virtual Future<store::HistoryPage> countedHistory(const std::string& conversationId,
                                                      const std::optional<store::HistoryAnchor>& anchor,
                                                      int limit) = 0;
    virtual Future<store::ReadState> markRead(const ReadRequest& request) = 0;

    virtual Result<BouncerState> closeConversation(const CloseConversationRequest& request) = 0;
    virtual Result<BouncerState> openDirectMessage(const store::DirectOpenRequest& request) = 0;
    virtual Result<BouncerState> addIgnoreRule(const IgnoreRuleRequest& request) = 0;
    virtual Result<BouncerState> setIgnoreAction(const IgnoreActionRequest& request) = 0;
    virtual Result<BouncerState> removeIgnoreRule(const IgnoreRemoveRequest& request) = 0;
    virtual Result<BouncerState> respondChannelInvitation(
        const channels::ChannelInvitationResponseRequest& request) = 0;

protected:
    ~ConversationRoutes() = default;
};

}  // namespace velkin::service
