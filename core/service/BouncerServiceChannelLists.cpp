// The service side of channel access lists and the LIST directory: resolving the network
// and channel, and making sure an answer still belongs to what was asked.

#include <algorithm>
#include <cassert>

#include "core/irc/IRCClient.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"

namespace velkin::service {

const std::shared_ptr<channels::ChannelDirectory>& BouncerService::directoryOf(Network& network) {
    if (!network.directory) network.directory = std::make_shared<channels::ChannelDirectory>(network.config.id, loop);
    return network.directory;
}

Future<channels::ChannelBanList> BouncerService::channelBans(const channels::ChannelBanQuery& query) {
    using List = channels::ChannelBanList;
    Status failure;
    auto [record, channel] = managementChannel(query.networkId, query.conversationId, failure);
    if (!record) return makeReadyFuture<List>(loop, failure.error());
    if (!record->client)
        return makeReadyFuture<List>(loop, APIError{409, "Connect this network before viewing channel bans."});
    // The rows must come from this very connection of this very network, for a channel
    // that is still saved: a reconnection or a removal meanwhile makes them someone else's.
    std::weak_ptr<Network> handle = handleOf(*record);
    auto client = record->client.get();
    std::weak_ptr<const bool> connection = client->lifetime();
    const std::int64_t generation = client->generation();
    WeakAnchor service = anchor;
    auto [promise, future] = makePromise<List>(loop);
    // Checked whatever the outcome: a reset that failed the query is a changed connection too.
    client->channelBans(query).onSettled(
        [promise, service, handle, client, connection, generation, query](Result<std::vector<channels::ChannelBan>> rows) {
            const APIError changed{409, "This channel connection changed while loading its ban list."};
            auto owner = service.lock();
            auto network = handle.lock();
            if (!owner || !network || !(*owner)->holds(*network) || connection.expired() ||
                network->client.get() != client || client->generation() != generation)
                return (void)promise.fail(changed);
            const auto& channels = network->config.channels;
            if (std::ranges::find(channels, query.conversationId, &model::ChannelConfiguration::id) == channels.end())
                return (void)promise.fail(changed);
            if (!rows) return (void)promise.fail(rows.error());
            promise.resolve(List{network->config.id, query.conversationId, std::move(*rows), true, true, query.mode});
        });
    return std::move(future);
}

Result<channels::ChannelDirectoryPage> BouncerService::startChannelDirectory(
    const channels::ChannelDirectoryStartRequest& request) {
    checkLoop();
    auto* record = findNetwork(request.networkId);
    if (!record) return unknownNetwork();
    if (!record->client) return APIError{503, "Connect this network before browsing channels."};
    return record->client->startChannelDirectory(request.refresh);
}

Result<channels::ChannelDirectoryPage> BouncerService::channelDirectory(const channels::ChannelDirectoryQuery& query) {
    checkLoop();
    auto* record = findNetwork(query.networkId);
    if (!record) return unknownNetwork();
    // No connection needed: the last LIST stays readable while the network is down.
    return directoryOf(*record)->page(query);
}

}  // namespace velkin::service
