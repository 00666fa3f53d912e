#pragma once
// What the conversation routes need of the service: the snapshot, the long poll, history
// pages and read marks, opening and closing conversations, ignore rules and invitations.
// Implemented by `BouncerService`; a route holds it for the one request it answers.

#include <cstddef>
#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/service/JSONReply.h"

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

struct CloseConversationRequest;
struct IgnoreActionRequest;
struct IgnoreRemoveRequest;
struct IgnoreRuleRequest;
struct ReadRequest;

// Operations that answer with the whole state give it written (see `JSONReply`).
class ConversationRoutes {
public:
    // A longer sync cursor is refused before the service is asked: it writes none as long.
    static constexpr std::size_t maximumSyncCursorBytes = 512;

    // The whole state, once every read state is counted; with a conversation id also that
    // conversation's newest messages.
    virtual Future<JSONReply> stateReply(const std::optional<std::string>& conversationId) = 0;

    struct SyncReply {
        std::optional<std::string> id;  // the parked poll, to cancel when its device goes away
        Future<JSONReply> future;
    };
    // A device's long poll: what changed since its cursor, or everything it shows.
    virtual SyncReply pollSync(const std::optional<std::string>& conversationId,
                               const std::optional<std::string>& cursor) = 0;
    // A parked poll whose device went away is answered with a failure nobody reads.
    virtual void cancelSync(const std::string& id) = 0;
    // A parked poll whose connection has to end is answered now, as at its time-out.
    virtual void answerSyncNow(const std::string& id) = 0;

    virtual Future<store::HistoryPage> countedHistory(const std::string& conversationId,
                                                      const std::optional<store::HistoryAnchor>& anchor,
                                                      int limit) = 0;
    virtual Future<store::ReadState> markRead(const ReadRequest& request) = 0;

    virtual Result<JSONReply> closeConversationReply(const CloseConversationRequest& request) = 0;
    virtual Result<JSONReply> openDirectMessageReply(const store::DirectOpenRequest& request) = 0;
    virtual Result<JSONReply> addIgnoreRuleReply(const IgnoreRuleRequest& request) = 0;
    virtual Result<JSONReply> setIgnoreActionReply(const IgnoreActionRequest& request) = 0;
    virtual Result<JSONReply> removeIgnoreRuleReply(const IgnoreRemoveRequest& request) = 0;
    virtual Result<JSONReply> respondChannelInvitationReply(
        const channels::ChannelInvitationResponseRequest& request) = 0;

protected:
    ~ConversationRoutes() = default;
};

}  // namespace velkin::service
