// Which network owns a conversation id, and which saved channel or private conversation it
// names; the conversation index answers each.

#include <algorithm>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

std::optional<std::string> BouncerService::networkID(const std::string& conversationId) const {
    checkLoop();
    if (auto place = conversationIndex->find(conversationId)) return place->network->config.id;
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
    auto place = conversationIndex->find(conversationId);
    if (place && place->kind == ConversationKind::channel)
        return ChannelPosition{static_cast<Network*>(place->network), place->position};
    return APIError{409, "Unknown conversation. Refresh before sending or changing this channel."};
}

std::vector<std::size_t> BouncerService::matchingDirect(const Network& network, std::string_view nickname) const {
    return network.directMessages.matching(nickname);
}

}  // namespace velkin::service
