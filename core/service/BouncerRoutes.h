#pragma once
// The route interfaces as `BouncerService` answers them. The service's own operations give
// its records (`BouncerState`, `BouncerSync`), which the service and its tests read field
// by field; a route only sends them, so here each is written into the reply text once it
// is there. `BouncerService` derives from this and nothing else does.

#include <optional>
#include <string>

#include "core/platform/Future.h"
#include "core/service/AccessService.h"

namespace velkin::service {

class BouncerService;
struct BouncerSync;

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
    ~BouncerRoutes() = default;

private:
    BouncerService& service();
};

}  // namespace velkin::service
