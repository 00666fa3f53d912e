// Joining and leaving saved channels. A join saves the channel (or re-enables the saved one
// of the same name) before the connection is asked; a leave disables it. Neither removes
// anything: a left channel keeps its id, key, history and read state, so joining it again
// continues the same conversation.

#include <algorithm>

#include "core/channels/ChannelRequests.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/store/Store.h"

namespace velkin::service {

// All checks come before the save, so a refused name, password or connection state changes
// nothing. After the save the shown state follows, then the connection is asked, and last the
// devices are told.
Result<BouncerState> BouncerService::join(const channels::JoinRequest& request) {
    checkLoop();
    Network* network = findNetwork(request.networkId);
    if (!network) return unknownNetwork();
    TRY(model::Validation::channel(request.channel));
    irc::IRCClient* client = network->client.get();

    // A password needs a live connection because the channel has to confirm it first. An empty one
    // skips the key check but not this rule.
    if (request.password) {
        if (!request.password->empty())
            TRY(model::ChannelManagementRequest::key(*request.password));
        if (network->state.status != ConnectionStatus::connected || !client)
            return APIError{409, "Connect this network before entering a channel password. It is saved only after "
                                 "the channel confirms your join."};
    }
    // Asked before the save, so a join that the connection would refuse does not leave a channel
    // behind in the configuration.
    if (client)
        TRY(client->validateJoin(request.channel, request.password));

    auto config = network->config;
    auto saved = std::ranges::find_if(config.channels, [&](const model::ChannelConfiguration& channel) {
        return sameSavedChannelName(channel.name, request.channel);
    });
    // The position is kept as an index because push_back may invalidate the iterator `saved`.
    std::size_t index = 0;
    if (saved != config.channels.end()) {
        saved->enabled = true;
        index = std::size_t(saved - config.channels.begin());
    } else {
        // No saved name matched, but the server's own mapping may still equate the new spelling
        // with a current membership. Saving it would give one channel two ids and two histories.
        if (client && std::ranges::any_of(client->memberships(), [&](const auto& membership) {
                return !membership->retired && client->sameName(membership->name, request.channel);
            }))
            return APIError{409, "That channel is already configured under an equivalent server spelling."};
        config.channels.push_back(
            model::ChannelConfiguration{platform::UUID::random().lowercase(), request.channel, true, std::nullopt});
        index = config.channels.size() - 1;
    }
    // Copied out because the next line moves `config` away, while the id and name are needed to
    // the end.
    const model::ChannelConfiguration channel = config.channels[index];
    TRY(save(std::move(config), *network));

    auto& states = network->state.channels;
    // A rejoined channel already has its state and is only re-enabled. A new one is appended, as
    // it was in the configuration, which keeps both lists in the same order; leave uses one index
    // for both.
    if (auto shown = std::ranges::find(states, channel.id, &ChannelState::id); shown != states.end()) {
        shown->enabled = true;
    } else {
        ChannelState added;
        added.id = channel.id;
        added.name = channel.name;
        states.push_back(std::move(added));
    }

    if (client)
        TRY(client->join(channel, request.password));

    journal->metadataChanged();
    // Devices may not have seen this conversation's read state yet, above all when a left channel
    // comes back with its history.
    if (auto readState = journalReadState(channel.id)) journal->append(SyncJournal::ReadStateChanged{std::move(*readState)});
    return state();
}

// Saves the disabled channel before the connection parts, so a failed save leaves the membership
// and the shown state as they were. Without a connection the leave is complete once it is saved.
Result<BouncerState> BouncerService::leave(const std::string& conversationId) {
    checkLoop();
    auto position = TRY(conversation(conversationId));
    Network& network = *position.network;
    const std::size_t index = position.index;

    auto config = network.config;
    config.channels[index].enabled = false;
    TRY(save(std::move(config), network));

    // The index found for the configuration is used for the shown states too, so the two lists
    // must keep the same channels in the same order.
    auto& shown = network.state.channels[index];
    shown.enabled = false;
    shown.status = MembershipStatus::left;
    // Errors of an earlier join would otherwise stay on display next to a channel that was left on
    // purpose.
    shown.error.reset();
    shown.joinFailure.reset();

    if (network.client) network.client->leave(conversationId);
    journal->metadataChanged();
    return state();
}

}  // namespace velkin::service
