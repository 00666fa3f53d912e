// Which network owns a conversation id, and which saved channel or private conversation it
// names. Every lookup visits the networks in list order and, in each, the status
// conversation, then the saved channels, then the private conversations.

#include <algorithm>

#include "core/model/IRCCaseMapping.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

namespace {

bool holdsConversation(const model::NetworkConfiguration& config, const DirectConversations& direct,
                       const std::string& conversationId) {
    if (config.id == conversationId) return true;
    if (std::ranges::find(config.channels, conversationId, &model::ChannelConfiguration::id) != config.channels.end())
        return true;
    return direct.contains(conversationId);
}

}  // namespace

std::optional<std::string> BouncerService::networkID(const std::string& conversationId) const {
    checkLoop();
    for (const auto& network : networks)
        if (holdsConversation(network->config, network->directMessages, conversationId)) return network->config.id;
    return std::nullopt;
}

Result<model::ChannelConfiguration> BouncerService::selectedChannel(const std::optional<std::string>& conversationId,
                                                                    const Network& network,
                                                                    std::string_view command) const {
    if (conversationId) {
        auto found = std::ranges::find(network.config.channels, *conversationId, &model::ChannelConfiguration::id);
        if (found != network.config.channels.end()) return *found;
    }
    return APIError{400, "Choose a channel or use /" + std::string(command) + " #channel."};
}

Result<BouncerService::ChannelPosition> BouncerService::conversation(const std::string& conversationId) const {
    for (const auto& network : networks) {
        const auto& channels = network->config.channels;
        auto found = std::ranges::find(channels, conversationId, &model::ChannelConfiguration::id);
        if (found != channels.end()) return ChannelPosition{network.get(), std::size_t(found - channels.begin())};
    }
    return APIError{409, "Unknown conversation. Refresh before sending or changing this channel."};
}

std::vector<std::size_t> BouncerService::matchingDirect(const Network& network, std::string_view nickname) const {
    return network.directMessages.matching(nickname);
}

}  // namespace velkin::service
