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
#include "core/ircext/TypingNotifications.h"
#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/NetworkConfiguration.h"
#include "core/service/BouncerService.h"
#include "core/service/DirectConversations.h"
#include "core/service/NetworkState.h"
#include "core/store/DirectConversation.h"

namespace velkin::service {

class BouncerService::Network {
public:
    Network(model::NetworkConfiguration config, std::vector<store::DirectConversation> directMessages,
            model::IRCCaseMapping mapping)
        : config(std::move(config)), state(this->config), directMessages(std::move(directMessages), mapping),
          mapping(mapping) {
        state.caseMapping = std::string(model::toString(mapping));
        for (const auto& conversation : this->directMessages)
            state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    }

    model::NetworkConfiguration config;  // as last loaded or saved
    NetworkState state;                  // the device view, kept current by the service
    std::unique_ptr<irc::IRCClient> client;  // while started
    DirectConversations directMessages;  // under `mapping`, which changes only with it
    channels::ChannelInvitationInbox invitations;
    // Under which private conversations and invitations of this network are told apart.
    model::IRCCaseMapping mapping;
    // Typing in both directions; made on first use (`BouncerService::Typing::typingEngine`).
    std::unique_ptr<ircext::TypingNotifications> typing;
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

    // The position of the saved channel with this id in `config.channels`. The index is
    // checked on every use and built again when it no longer fits the list, so that a
    // line in one of many joined channels does not compare every channel's id.
    std::optional<std::size_t> channelPosition(const std::string& id) const {
        auto found = channelIndex.find(id);
        if (found == channelIndex.end() || found->second >= config.channels.size() ||
            config.channels[found->second].id != id) {
            channelIndex.clear();
            for (std::size_t i = 0; i < config.channels.size(); ++i) channelIndex.emplace(config.channels[i].id, i);
            found = channelIndex.find(id);
            if (found == channelIndex.end()) return std::nullopt;
        }
        return found->second;
    }
    bool savedChannel(const std::string& id) const { return channelPosition(id).has_value(); }
    // The position of the first saved channel whose name folds like `name` under `mapping`.
    // A found position is checked against the list; a name not found is looked for in the
    // whole list, which builds the index again when it was out of date.
    std::optional<std::size_t> channelNamed(std::string_view name) const {
        const std::string folded = model::ircFold(name, mapping);
        auto fits = [&](std::size_t i) {
            return i < config.channels.size() && model::ircFold(config.channels[i].name, mapping) == folded;
        };
        if (nameIndexMapping == mapping) {
            if (auto found = nameIndex.find(folded); found != nameIndex.end() && fits(found->second))
                return found->second;
        }
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < config.channels.size() && !first; ++i)
            if (fits(i)) first = i;
        if (!first) return std::nullopt;
        nameIndex.clear();
        for (std::size_t i = 0; i < config.channels.size(); ++i)
            nameIndex.emplace(model::ircFold(config.channels[i].name, mapping), i);
        nameIndexMapping = mapping;
        return first;
    }
    // The device view of the channel with this id; the saved list and the views share
    // their order, and where they do not the views are searched.
    ChannelState* channelState(const std::string& id) {
        if (auto position = channelPosition(id); position && *position < state.channels.size() &&
                                                 state.channels[*position].id == id)
            return &state.channels[*position];
        for (auto& channel : state.channels)
            if (channel.id == id) return &channel;
        return nullptr;
    }

    // The LIST directory; made on first use (`BouncerService::directoryOf`).
    std::shared_ptr<channels::ChannelDirectory> directory;

private:
    mutable std::unordered_map<std::string, std::size_t> channelIndex;
    mutable std::unordered_map<std::string, std::size_t> nameIndex;
    mutable std::optional<model::IRCCaseMapping> nameIndexMapping;
};

}  // namespace velkin::service
