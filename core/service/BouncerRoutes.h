#pragma once
// The route interfaces as `BouncerService` answers them. The service's own operations give
// its records (`BouncerState`, `BouncerSync`), which the service and its tests read field
// by field; a route only sends them, so here each is written into the reply text once it
// is there. The operations are declared below for the service to implement, so that this
// base needs nothing of the class that derives from it. `BouncerService` derives from this
// and nothing else does.

#include <optional>
#include <string>

#include "core/platform/Future.h"
#include "core/service/AccessService.h"

namespace velkin::platform {
class Loop;
}  // namespace velkin::platform

namespace velkin::service {

struct BouncerState;
struct BouncerSync;
class SyncJournal;

class BouncerRoutes : public AccessService {
public:
    // The service's own long poll, its reply still a record.
    struct SyncPoll {
        std::optional<std::string> id;  // the parked poll, to cancel when its device goes away
        Future<BouncerSync> future;
    };

    Future<JSONReply> stateReply(const std::optional<std::string>& conversationId) final;
    SyncReply pollSync(const std::optional<std::string>& conversationId,
                       const std::optional<std::string>& cursor) final;
    void cancelSync(const std::string& id) final;
    void answerSyncNow(const std::string& id) final;
    Result<JSONReply> closeConversationReply(const CloseConversationRequest& request) final;
    Result<JSONReply> openDirectMessageReply(const store::DirectOpenRequest& request) final;
    Result<JSONReply> addIgnoreRuleReply(const IgnoreRuleRequest& request) final;
    Result<JSONReply> setIgnoreActionReply(const IgnoreActionRequest& request) final;
    Result<JSONReply> removeIgnoreRuleReply(const IgnoreRemoveRequest& request) final;
    Result<JSONReply> respondChannelInvitationReply(const channels::ChannelInvitationResponseRequest& request) final;

    Result<JSONReply> joinReply(const channels::JoinRequest& request) final;
    Result<JSONReply> leaveReply(const std::string& conversationId) final;
    Future<JSONReply> manageChannelReply(const model::ChannelManagementRequest& request) final;
    Result<JSONReply> reorderChannelReply(const std::string& networkId, const std::string& channelId,
                                          const std::optional<std::string>& beforeChannelId) final;

    Result<JSONReply> addNetworkReply(const model::NetworkRequest& request) final;
    Result<JSONReply> connectReply(const std::string& networkId, const std::optional<std::string>& nick,
                                   const std::optional<std::string>& realName,
                                   const std::optional<std::string>& ident) final;
    Result<JSONReply> disconnectReply(const std::string& networkId) final;
    Result<JSONReply> removeNetworkReply(const std::string& networkId) final;
    Result<JSONReply> setIdentityDefaultsReply(const model::IdentityDefaultsRequest& request) final;
    Result<JSONReply> setNetworkSettingsReply(const model::NetworkSettingsRequest& request) final;
    Result<JSONReply> setSASLReply(const irc::NetworkSASLRequest& request) final;

protected:
    // `loop` settles the replies whose record is already there.
    explicit BouncerRoutes(platform::Loop& loop) : replyLoop(loop) {}
    ~BouncerRoutes() = default;

    // The service's operations the routes answer with.
    virtual Future<BouncerState> countedState(const std::optional<std::string>& conversationId) = 0;
    virtual SyncPoll sync(const std::optional<std::string>& conversationId,
                          const std::optional<std::string>& cursor) = 0;
    virtual SyncJournal& syncJournal() = 0;
    virtual Result<BouncerState> closeConversation(const CloseConversationRequest& request) = 0;
    virtual Result<BouncerState> openDirectMessage(const store::DirectOpenRequest& request) = 0;
    virtual Result<BouncerState> addIgnoreRule(const IgnoreRuleRequest& request) = 0;
    virtual Result<BouncerState> setIgnoreAction(const IgnoreActionRequest& request) = 0;
    virtual Result<BouncerState> removeIgnoreRule(const IgnoreRemoveRequest& request) = 0;
    virtual Result<BouncerState> respondChannelInvitation(
        const channels::ChannelInvitationResponseRequest& request) = 0;
    virtual Result<BouncerState> join(const channels::JoinRequest& request) = 0;
    virtual Result<BouncerState> leave(const std::string& conversationId) = 0;
    virtual Future<BouncerState> manageChannel(const model::ChannelManagementRequest& request) = 0;
    virtual Result<BouncerState> reorderChannel(const std::string& networkId, const std::string& channelId,
                                                const std::optional<std::string>& beforeChannelId) = 0;
    virtual Result<BouncerState> addNetwork(const model::NetworkRequest& request) = 0;
    virtual Result<BouncerState> connect(const std::string& networkId, const std::optional<std::string>& nick,
                                         const std::optional<std::string>& realName,
                                         const std::optional<std::string>& ident) = 0;
    virtual Result<BouncerState> disconnect(const std::string& networkId) = 0;
    virtual Result<BouncerState> removeNetwork(const std::string& networkId) = 0;
    virtual Result<BouncerState> setIdentityDefaults(const model::IdentityDefaultsRequest& request) = 0;
    virtual Result<BouncerState> setNetworkSettings(const model::NetworkSettingsRequest& request) = 0;
    virtual Result<BouncerState> setSASL(const irc::NetworkSASLRequest& request) = 0;

private:
    platform::Loop& replyLoop;
};

}  // namespace velkin::service
