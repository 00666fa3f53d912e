#include <algorithm>
#include <iterator>

#include "core/irc/IRCClient.h"
#include "core/model/NetworkStatus.h"
#include "core/platform/Time.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/DirectProfiles.h"
#include "core/service/WriteTurns.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr const char* statusNotStored = "Cannot persist network status. Check the bouncer's storage, then reconnect.";

std::string statusText(const model::NetworkConfiguration& config, ConnectionStatus status,
                       const std::optional<std::string>& error, bool onlyNickChanged, const std::string& nick) {
    const std::string endpoint = config.host + ":" + std::to_string(config.port);
    if (error) return *error;
    if (onlyNickChanged) return "Your nickname is now " + nick + ".";
    switch (status) {
    case ConnectionStatus::connecting: return "Connecting to " + endpoint + ".";
    case ConnectionStatus::reconnecting: return "Reconnecting to " + endpoint + ".";
    case ConnectionStatus::connected: return "Connected to " + config.host + " as " + nick + ".";
    case ConnectionStatus::idle: return "Disconnected from " + config.host + ".";
    case ConnectionStatus::error: break;
    }
    return "The network connection failed.";
}

}  // namespace

// The running connection's secrets and the saved ones are hidden in one pass: a saved
// secret may contain one the connection still uses, and hiding that first would leave the
// rest of the saved one in view.
std::string BouncerService::redacted(const Network& network, std::string_view text) const {
    auto secrets = model::NetworkStatus::secrets(network.config);
    if (network.client)
        std::ranges::move(model::NetworkStatus::secrets(network.client->configuration()), std::back_inserter(secrets));
    return model::NetworkStatus::redactedSecrets(text, secrets);
}

void BouncerService::updateStatus(Network& network, ConnectionStatus status, const std::optional<std::string>& error,
                                  const std::string& nick) {
    std::optional<std::string> shown;
    if (error) shown = redacted(network, *error);
    auto& state = network.state;
    // The attempt a failure scheduled starts without a reason of its own: the failure's stays
    // in view until the attempt's outcome replaces it, and only the status conversation notes
    // the attempt. A device looking in the meantime would otherwise see no reason at all.
    const bool keepsReason = status == ConnectionStatus::reconnecting && !shown &&
                             state.status == ConnectionStatus::reconnecting;
    std::optional<std::string> kept = keepsReason ? state.error : shown;
    const bool sameView = state.status == status && state.error == kept && network.keptReason == keepsReason;
    if (sameView && state.nick == nick) return;
    const bool onlyNickChanged = sameView;

    state.status = status;
    state.error = std::move(kept);
    state.nick = nick;
    network.keptReason = keepsReason;
    // Limits belong to a live registration; any other status must not show stale ones.
    state.multiline =
        status == ConnectionStatus::connected && network.client ? network.client->multilineLimits() : std::nullopt;

    // A connection's own event comes outside a line group: its line waits for a write turn
    // while the store's thread starts its log over, and is stored in its place after it.
    writeTurns->run([this, id = network.config.id, text = statusText(network.config, status, shown, onlyNickChanged, nick),
                     time = platform::formatMessageTime(loop.wallNow())] {
        auto stored = receiveNetworkStatus(id, std::string(ownSender), text, time, model::MessageKind::plain);
        auto* network = findNetwork(id);
        if (stored || !network) return;
        connectionNotStored(*network, statusNotStored);
    });
    journal->metadataChanged();
    // A new nickname changes only whose conversations are peers and the own profile.
    if (onlyNickChanged)
        directProfiles->refreshPartners(network, {});
    else
        directProfiles->refresh(network);
}

void BouncerService::connectionNotStored(Network& network, std::string sentence) {
    retire(std::move(network.client));
    network.state.status = ConnectionStatus::error;
    network.state.error = std::move(sentence);
    network.keptReason = false;
    // A moment of full disk must not keep the network offline for good.
    retryAfterStorageFailure(network);
    journal->metadataChanged();
}

Status BouncerService::receiveNetworkStatus(const std::string& networkId, const std::string& sender,
                                            const std::string& text, const std::string& time,
                                            model::MessageKind kind) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    store::MessageAppend line{
        .scope = networkId,
        .sender = redacted(*network, sender),
        .text = redacted(*network, text),
        .time = time,
        .outgoing = false,
        .delivery = model::Delivery::received,
        .kind = kind,
        .mention = false,
        .countsUnread = true,
        .notificationEligible = true,
    };
    // Status lines are never offered for push.
    TRY(storeLine(line, [](model::ChatMessage& message) { message = message.presentedAsNetworkStatus(); }));
    return {};
}

Status BouncerService::recordActivity(Network& network, const std::string& conversationId, const std::string& sender,
                                      const std::string& text, const std::string& time, const std::string& activity) {
    if (!network.savedChannel(conversationId)) return {};
    store::MessageAppend line{
        .scope = conversationId,
        .sender = sender,
        .text = text,
        .time = time,
        .outgoing = false,
        .delivery = model::Delivery::received,
        .activity = activity,
        .mention = false,
        .countsUnread = false,
        .notificationEligible = false,
    };
    // Journalled as the store reads it back, plain text and runs: a device that reloads the
    // history sees the line as the live road showed it.
    TRY(storeLine(line));
    return {};
}

}  // namespace velkin::service
