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
