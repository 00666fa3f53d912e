#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/IRCFormatting.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"

namespace velkin::service {

Result<BouncerState> BouncerService::reorderChannel(const std::string& networkId, const std::string& channelId,
                                                    const std::optional<std::string>& beforeChannelId) {
    checkLoop();
    const APIError notUUIDs{400, "Channel ordering requires exact network and channel UUIDs."};
    auto network = exactUUID(networkId);
    auto channel = exactUUID(channelId);
    std::optional<std::string> before;
    if (beforeChannelId) {
        before = exactUUID(*beforeChannelId);
        if (!before) return notUUIDs;
    }
    if (!network || !channel) return notUUIDs;

    auto* record = findNetwork(*network);
    if (!record) return unknownNetwork();
    auto config = record->config;
    auto& channels = config.channels;
    auto position = [&](const std::string& id) {
        return std::ranges::find(channels, id, &model::ChannelConfiguration::id) - channels.begin();
    };
    const auto from = position(*channel);
    if (from == std::ptrdiff_t(channels.size()))
        return APIError{409, "This channel is no longer saved on this network. Refresh before reordering."};
    if (before && position(*before) == std::ptrdiff_t(channels.size()))
        return APIError{409, "The destination channel is no longer saved on this network. Refresh before reordering."};
    // Placed before itself, a channel stays where it is.
    if (before == channel) return state();

    // Both lists move together: a channel's position in one is its position in the other.
    auto states = record->state.channels;
    auto moved = channels[from];
    auto movedState = states[from];
    channels.erase(channels.begin() + from);
    states.erase(states.begin() + from);
    const auto to = before ? position(*before) : std::ptrdiff_t(channels.size());
    // Already right before the destination, or already last: nothing to save or tell.
    if (to == from) return state();
    channels.insert(channels.begin() + to, std::move(moved));
    states.insert(states.begin() + to, std::move(movedState));

    TRY(save(std::move(config), *record));
    record->state.channels = std::move(states);
    journal->metadataChanged();
    return state();
}

std::pair<BouncerService::Network*, const model::ChannelConfiguration*> BouncerService::managementChannel(
    const std::string& networkId, const std::string& conversationId, Status& failure) const {
    auto network = exactUUID(networkId);
    auto channel = exactUUID(conversationId);
    if (!network || !channel) {
        failure = APIError{400, "Specify network and channel UUIDs."};
        return {};
    }
    checkLoop();
    auto* record = findNetwork(*network);
    if (!record) {
        failure = unknownNetwork();
        return {};
    }
    const auto& channels = record->config.channels;
    auto found = std::ranges::find(channels, *channel, &model::ChannelConfiguration::id);
    if (found == channels.end()) {
        failure = APIError{409, "This channel does not belong to that network."};
        return {};
    }
    return {record, &*found};
}

Future<BouncerState> BouncerService::manageChannel(const model::ChannelManagementRequest& request) {
    Status failure;
    auto [record, channel] = managementChannel(request.networkId, request.conversationId, failure);
    if (!record) return makeReadyFuture<BouncerState>(loop, failure.error());
    if (!record->client)
        return makeReadyFuture<BouncerState>(loop, APIError{409, "Connect this network before managing its channels."});
    // The network may be removed or replaced, and the channel closed, while the server is
    // asked: the record is known again only by identity.
    std::weak_ptr<Network> handle = handleOf(*record);
    const std::string channelId = channel->id;
    WeakAnchor service = anchor;
    auto [promise, answer] = makePromise<BouncerState>(loop);
    // Checked whatever the server answered: removing the network stops its connection, which
    // then fails the action as if the link had dropped, and closing the channel fails it as a
    // leave; either way there is no channel left whose action could be checked.
    record->client->manageChannel(request).onSettled([promise, service, handle, channelId](Status done) {
        const APIError closed{409, "The channel was closed while awaiting the action's result."};
        auto owner = service.lock();
        auto network = handle.lock();
        if (!owner || !network || !(*owner)->holds(*network)) return (void)promise.fail(closed);
        const auto& channels = network->config.channels;
        if (std::ranges::find(channels, channelId, &model::ChannelConfiguration::id) == channels.end())
            return (void)promise.fail(closed);
        if (!done) return (void)promise.fail(done.error());
        promise.settle((*owner)->state(channelId));
    });
    return std::move(answer);
}

Result<channels::ChannelPreview> BouncerService::previewChannelTopic(const channels::ChannelPreviewRequest& request) {
    Status failure;
    auto [record, channel] = managementChannel(request.networkId, request.conversationId, failure);
    if (!record) return failure.error();
    TRY(model::ChannelManagementRequest::topic(request.text, channel->name));
    namespace formatting = model::IRCFormatting;
    auto parsed = formatting::parse(request.text, formatting::Preformatted::no, formatting::Prepared::yes);
    if (!parsed) {
        parsed.emplace();
        parsed->plainText = request.text;
    }
    return channels::ChannelPreview{std::move(*parsed)};
}

}  // namespace velkin::service
