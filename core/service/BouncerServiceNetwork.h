#pragma once
// The service's record of one configured network. Included only by the service's own
// implementation files.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channels/ChannelInvitationInbox.h"
#include "core/irc/IRCClient.h"
#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/NetworkConfiguration.h"
#include "core/service/BouncerService.h"
#include "core/service/ConversationIndex.h"
#include "core/service/DirectConversations.h"
#include "core/service/NetworkRecord.h"
#include "core/service/NetworkState.h"
#include "core/service/StorageRetry.h"
#include "core/store/DirectConversation.h"

namespace velkin::service {

class BouncerService::Network : public NetworkRecord {
public:
    using NetworkRecord::NetworkRecord;

    std::unique_ptr<irc::IRCClient> client;  // while started
    channels::ChannelInvitationInbox invitations;
    // By private conversation id: the peer's profile, then the own one, each when known.
    std::map<std::string, std::vector<ircext::UserProfile>> directProfiles;
    // The partners the connection follows, by conversation id: their order, the nickname
    // they were followed under and what was last read of them; what was last read of the
    // own nickname, and under which folded nickname.
    struct FollowedPartner {
        std::uint64_t order = 0;
        std::string nickname;
        std::optional<ircext::UserProfile> profile;
    };
    std::unordered_map<std::string, FollowedPartner> followedPartners;
    std::optional<ircext::UserProfile> ownProfile;
    std::string ownProfileKey;
    // The connection noted profile changes during a line group.
    bool profilesPending = false;
    // `state.error` is the reason of the failure before the retry now running (updateStatus).
    bool keptReason = false;

    // The LIST directory; made on first use (`BouncerService::directoryOf`).
    std::shared_ptr<channels::ChannelDirectory> directory;
    // Starts the network again after its store failed; made on the first such failure
    // (`BouncerService::retryAfterStorageFailure`).
    std::optional<StorageRetry> storageRetry;
};

}  // namespace velkin::service
