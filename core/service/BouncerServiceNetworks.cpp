/*
 * Adds, connects, disconnects and removes the configured networks of the service. A change is
 * prepared on copies of the configuration and written to the store first; a failed write returns
 * before any client is started or stopped. After the write the live record, its client, the
 * journal and the helpers that keep data by network follow, and the caller gets the whole state
 * back. The saved `enabled` flag records whether a network is meant to run, while `state.status`
 * tells what its connection is doing now.
 */
#include <algorithm>

#include "core/dcc/DCCDownloads.h"
#include "core/discovery/NetworkProfile.h"
#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/DirectProfiles.h"
#include "core/service/PushSource.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// An error counts as disconnected, so a network that failed may take a new nickname, ident or real
// name without an explicit disconnect first.
bool disconnected(const NetworkState& state) {
    return state.status == ConnectionStatus::idle || state.status == ConnectionStatus::error;
}

bool active(const NetworkState& state) {
    return state.status == ConnectionStatus::connecting || state.status == ConnectionStatus::connected ||
           state.status == ConnectionStatus::reconnecting;
}

}  // namespace

Result<std::string> BouncerService::deletionID(std::string_view text) {
    return exactUUID(text, "Deletion requires an exact UUID.");
}

// Both steps can fail, and neither has touched the list or the store by then.
Result<BouncerState> BouncerService::addNetwork(const model::NetworkRequest& request) {
    checkLoop();
    auto config = TRY(model::Validation::network(request, allowInsecureLoopback));
    config.profile = TRY(discovery->profile(request));
    return addPreparedNetwork(std::move(config));
}

Result<BouncerState> BouncerService::addPreparedNetwork(model::NetworkConfiguration configuration) {
    checkLoop();
    std::vector<model::NetworkConfiguration> list;
    list.reserve(networks.size() + 1);
    for (const auto& network : networks) list.push_back(network->config);
    list.push_back(configuration);
    // The store gets the whole list with the new entry last, before a record exists, so a failed
    // write adds nothing in memory.
    TRY(store.saveNetworks(list));

    // Copied now because the next statement moves the configuration away.
    const std::string id = configuration.id;
    auto network = std::make_shared<Network>(std::move(configuration), std::vector<store::DirectConversation>{},
                                             model::IRCCaseMapping::rfc1459);
    refreshIdentity(*network);
    networks.push_back(network);
    pushSource->trackChannels(*network);
    journal->metadataChanged();
    start(*network);
    auto snapshot = TRY(state());
    snapshot.createdNetworkId = id;
    return snapshot;
}

Result<BouncerService::NetworkIcon> BouncerService::networkIcon(const std::string& networkId) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    const auto& profile = network->config.profile;
    if (profile)
        if (auto icon = NetworkIcon::of(*profile)) return *icon;
    return APIError{404, "This network has no saved icon."};
}

// The optional values are checked one by one and gathered in a copy, so a refusal halfway, such as
// a good ident with a bad real name, changes nothing. An absent value keeps the saved one.
Result<BouncerState> BouncerService::connect(const std::string& networkId, const std::optional<std::string>& nick,
                                             const std::optional<std::string>& realName,
                                             const std::optional<std::string>& ident) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    if (nick && !nick->empty())
        TRY(model::Validation::nickname(*nick));
    auto config = network->config;
    const auto& state = network->state;
    if (ident) {
        auto normalized = TRY(model::Validation::ident(ident));
        if (normalized != config.ident && !disconnected(state))
            return APIError{409, "Disconnect this network before changing its ident."};
        config.ident = std::move(normalized);
    }
    if (realName) {
        auto normalized = TRY(model::Validation::realName(realName));
        if (normalized != config.realName && !disconnected(state))
            return APIError{409, "Disconnect this network before changing its real name."};
        config.realName = std::move(normalized);
    }
    if (nick) {
        // Compared with the saved nickname, not the one in use: with `ana` saved, a connected
        // network accepts `ana` again and answers `bea` with 409.
        if (*nick != config.nick && !disconnected(state))
            return APIError{409, "Disconnect this network before changing its nickname."};
        config.nick = *nick;
    }
    // An active network gets here only with values equal to the saved ones, since a differing one
    // was refused above, so there is nothing to save or start.
    if (network->config.enabled && active(state)) return this->state();

    config.enabled = true;
    TRY(save(std::move(config), *network));
    journal->metadataChanged();
    start(*network);
    return this->state();
}

Result<BouncerState> BouncerService::disconnect(const std::string& networkId) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    auto config = network->config;
    config.enabled = false;
    // If this write fails, the connection keeps running and the network stays enabled.
    TRY(save(std::move(config), *network));
    // The client leaves the record before it stops, so code that runs during the stop finds none
    // there. Idle is set afterwards and so has the last word on the status.
    if (auto client = std::move(network->client)) client->stop();
    updateStatus(*network, ConnectionStatus::idle, std::nullopt, network->state.nick);
    journal->metadataChanged();
    return state();
}

Result<BouncerState> BouncerService::removeNetwork(const std::string& networkId) {
    checkLoop();
    auto id = TRY(deletionID(networkId));
    auto found = std::ranges::find_if(networks, [&](const NetworkHandle& n) { return n->config.id == id; });
    // An id that is not listed counts as already removed, so repeating a deletion succeeds.
    if (found == networks.end()) return state();

    // This handle keeps the record alive past the erase below, which drops the list's own handle
    // while later steps still use the record.
    NetworkHandle network = *found;
    std::vector<std::string> scopes;
    for (const auto& channel : network->config.channels) scopes.push_back(channel.id);
    for (const auto& conversation : network->directMessages) scopes.push_back(conversation.id);
    std::vector<model::NetworkConfiguration> remaining;
    for (const auto& other : networks)
        if (other != network) remaining.push_back(other->config);
    // With two channels and one private conversation, the store is given three scopes along with
    // the configurations that stay.
    TRY(store.removeNetwork(id, scopes, remaining));

    networks.erase(found);
    pushSource->forgetNetwork(id);
    directProfiles->forgetNetwork(*network);
    downloads->removeNetwork(id);
    typing->networkRemoved(id);
    // Out of the list first, so that the stopping client's reports find no record.
    if (auto client = std::move(network->client)) client->stop();
    journal->invalidate();
    scheduleConversationErasure();
    return state();
}

}  // namespace velkin::service
