#pragma once
// The service's record of one configured network. Included only by the service's own
// implementation files.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/channels/ChannelInvitationInbox.h"
#include "core/irc/IRCClient.h"
#include "core/ircext/TypingNotifications.h"
#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/NetworkConfiguration.h"
#include "core/service/BouncerService.h"
#include "core/service/NetworkState.h"
#include "core/store/DirectConversation.h"

namespace velkin::service {

class BouncerService::Network {
public:
    Network(model::NetworkConfiguration config, std::vector<store::DirectConversation> directMessages,
            model::IRCCaseMapping mapping)
        : config(std::move(config)), state(this->config), directMessages(std::move(directMessages)), mapping(mapping) {
        state.caseMapping = std::string(model::toString(mapping));
        for (const auto& conversation : this->directMessages)
            state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    }

    model::NetworkConfiguration config;  // as last loaded or saved
    NetworkState state;                  // the device view, kept current by the service
    std::unique_ptr<irc::IRCClient> client;  // while started
    std::vector<store::DirectConversation> directMessages;
    channels::ChannelInvitationInbox invitations;
    // Under which private conversations and invitations of this network are told apart.
    model::IRCCaseMapping mapping;
    // Typing in both directions; made on first use (`BouncerService::typingEngine`).
    std::unique_ptr<ircext::TypingNotifications> typing;
    // By private conversation id: the peer's profile, then the own one, each when known.
    std::map<std::string, std::vector<ircext::UserProfile>> directProfiles;
    // The LIST directory; made on first use (`BouncerService::directoryOf`).
    std::shared_ptr<channels::ChannelDirectory> directory;
};

}  // namespace velkin::service
