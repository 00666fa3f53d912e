#pragma once
// The bouncer's centre: every configured IRC network with its live state and its IRC
// connection, and the roads that turn what the connections report into stored history,
// status lines and device-visible changes.
//
// Exactly one instance, built on the daemon's loop right after the history store opens and
// kept until shutdown; every operation runs on that loop and asserts it. Construction
// loads every saved network into a record and connects nothing: the runtime starts each
// enabled network afterwards, in saved order.
//
// Ownership: the service holds its network records strongly and each record holds its
// IRC client. Everything that calls back into the service (client callbacks, scheduled
// tasks) holds the service and the record weakly and does nothing once either is gone or
// the record has left the network list.
//
// The class is implemented across several files, one per concern, each named in its
// section below. A new concern adds its own section here and its own BouncerService*.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels/ChannelInvitationInbox.h"
#include "core/channels/ChannelJoinFailure.h"
#include "core/irc/IRCCaseMapping.h"
#include "core/irc/IRCMessage.h"
#include "core/model/APIError.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Loop.h"
#include "core/push/PushCandidate.h"
#include "core/service/BouncerState.h"
#include "core/service/DirectConversation.h"
#include "core/service/NetworkState.h"
#include "core/service/SyncJournal.h"

namespace velkin::store {
class Store;
}
namespace velkin::irc {
class IRCClient;
class TLSClientContext;
}  // namespace velkin::irc

namespace velkin::service {

class BouncerService final {
public:
    // The sender of every line the service writes itself.
    static constexpr std::string_view ownSender = "Elvane";

    // ---- Core (BouncerServiceCore.cpp) --------------------------------------------------

    // Loads the identity defaults and every saved network with its private conversations,
    // case mapping and invitation inbox (pruned, reconciled and saved again when that
    // changed it), and arms the invitation expiry. Fails with the first error of any step.
    static Result<std::unique_ptr<BouncerService>> create(store::Store& store, platform::Loop& loop,
                                                          bool allowInsecureLoopback);
    ~BouncerService();
    BouncerService(const BouncerService&) = delete;
    BouncerService& operator=(const BouncerService&) = delete;

    // Stops every client and the service's timers. Records stay; their states are left as
    // the stopping clients last reported them.
    void shutdown();

    // The id of every configured network, ascending as text.
    std::vector<std::string> savedNetworkIDs() const;
    // The ident assigned by the account service, or none; an invalid one counts as none.
    // A change restarts the enabled networks and resets every device cursor.
    void setHostedIRCIdent(const std::optional<std::string>& ident);

    // Offered every stored incoming line that may deserve a notification; set once by the
    // runtime. Called synchronously on the loop; unset means nobody listens.
    std::function<void(const push::PushCandidate&)> onPushCandidate;

    SyncJournal& syncJournal() { return *journal; }

    // ---- Start (BouncerServiceStart.cpp) ------------------------------------------------

    // Starts every enabled network in saved order; the runtime's start-up step.
    void startEnabledNetworks();

    // ---- Network status (BouncerServiceStatus.cpp) --------------------------------------

    // Stores one line in the network's status conversation (redacted) and journals it.
    Status receiveNetworkStatus(const std::string& networkId, const std::string& sender, const std::string& text,
                                const std::string& time, const std::optional<std::string>& kind);

    // ---- Incoming channel messages (BouncerServiceIncoming.cpp) -------------------------

    // Stores one chat line seen in a joined channel with its flags, journals it and offers
    // a push candidate. A line for a channel no longer saved is dropped without error.
    Status receiveChannelMessage(const std::string& networkId, const std::string& conversationId,
                                 const irc::IRCUserIdentity& identity, const std::string& text,
                                 const std::string& time, bool mention, bool own,
                                 const std::optional<std::string>& kind,
                                 const std::optional<model::IRCMessageReference>& reference);

    // ---- Network administration (BouncerServiceNetworks.cpp) ----------------------------

    Result<BouncerState> addNetwork(const model::NetworkRequest& request);
    Result<BouncerState> addPreparedNetwork(model::NetworkConfiguration configuration);
    struct NetworkIcon {
        std::string digest;   // lower-case hex SHA-256 of the PNG bytes
        std::string dataURL;  // the stored icon unchanged
    };
    Result<NetworkIcon> networkIcon(const std::string& networkId);
    Result<BouncerState> connect(const std::string& networkId, const std::optional<std::string>& nick,
                                 const std::optional<std::string>& realName,
                                 const std::optional<std::string>& ident);
    Result<BouncerState> disconnect(const std::string& networkId);
    Result<BouncerState> removeNetwork(const std::string& networkId);

    // An exact 36-byte UUID, in lower case.
    static Result<std::string> deletionID(std::string_view text);

    // ---- Saved channels (BouncerServiceChannels.cpp) ------------------------------------

    Result<BouncerState> reorderChannel(const std::string& networkId, const std::string& channelId,
                                        const std::optional<std::string>& beforeChannelId);

    // ---- Channel invitations (BouncerServiceInvitations.cpp) ----------------------------

    static constexpr platform::Duration invitationExpiryInterval = std::chrono::seconds(30);

    // An INVITE addressed to the bouncer. False when the inviter is hidden; true otherwise,
    // also when the channel is already joined and nothing is recorded.
    Result<bool> receiveChannelInvitation(const std::string& networkId, const std::string& channel,
                                          const irc::IRCUserIdentity& identity);
    // Prunes every network's inbox; the first failed save stops the pass.
    Status expireInvitations();

    // ---- Private conversations (BouncerServiceDirect.cpp) -------------------------------

    // The server announced a case mapping for the network.
    Status directMappingChanged(const std::string& networkId, irc::IRCCaseMapping mapping);

    // ---- Snapshot (BouncerServiceSnapshot.cpp) ------------------------------------------

    // The whole state without a selected conversation.
    Result<BouncerState> state();

private:
    class Network;
    using NetworkHandle = std::shared_ptr<Network>;
    // What callbacks and tasks hold: it expires with the service.
    using Anchor = std::shared_ptr<BouncerService*>;
    using WeakAnchor = std::weak_ptr<BouncerService*>;

    BouncerService(store::Store& store, platform::Loop& loop, bool allowInsecureLoopback,
                   std::shared_ptr<irc::TLSClientContext> tlsContext);

    // ---- Core internals ---------------------------------------------------------------

    Status load();
    void refreshIdentity(Network& network);
    // Persists the whole network list with this record's configuration replaced, then
    // updates the record; on failure nothing in memory changes.
    Status save(model::NetworkConfiguration config, Network& network);
    Network* findNetwork(std::string_view networkId) const;
    NetworkHandle handleOf(const Network& network) const;
    bool holds(const Network& network) const;
    void checkLoop() const;
    // Stops a client now and frees it on a later turn: it may be the caller of the
    // callback that asked for it.
    void retire(std::unique_ptr<irc::IRCClient> client);

    // ---- Start internals --------------------------------------------------------------

    void start(Network& network);
    // The configuration a new client runs with, or the sentence of the first failed check.
    Result<model::NetworkConfiguration> connectionConfiguration(const Network& network) const;
    void channelChanged(Network& network, const std::string& conversationId, const std::string& status,
                        const std::optional<std::string>& error);
    void joinFailureChanged(Network& network, const std::string& conversationId,
                            const std::optional<channels::ChannelJoinFailure>& failure);
    Status ownJoined(Network& network, const std::string& channel);
    Status channelKeyChanged(Network* network, const std::string& conversationId,
                             const std::optional<std::string>& key);
    // A saved channel's roster changed: devices refetch its members.
    void membersChanged(Network& network, const std::string& conversationId);
    // Binds an own line to the id its server echo carried, when its conversation is still held.
    Status outgoingIdentity(std::int64_t localMessageId, const std::string& conversationId,
                            const model::IRCMessageReference& reference);

    // ---- Network status internals -----------------------------------------------------

    void updateStatus(Network& network, const std::string& status, const std::optional<std::string>& error,
                      const std::string& nick);
    // Secrets of the running connection's and of the saved configuration removed.
    std::string redacted(const Network& network, std::string_view text) const;
    Status recordActivity(Network& network, const std::string& conversationId, const std::string& sender,
                          const std::string& text, const std::string& time, const std::string& activity);

    // ---- Invitation internals ---------------------------------------------------------

    // Stores the inbox when it differs from the record's, then shows it and journals it.
    Status saveInvitations(channels::ChannelInvitationInbox inbox, Network& network);
    void scheduleInvitationExpiry();

    // ---- Private conversation internals -----------------------------------------------

    void refreshDirectStates(Network& network);

    // ---- Snapshot internals -----------------------------------------------------------

    Result<std::vector<ReadState>> readStates();

    // ---- Fields -------------------------------------------------------------------------

    platform::Loop& loop;
    store::Store& store;
    std::shared_ptr<irc::TLSClientContext> tlsContext;
    const bool allowInsecureLoopback;
    std::vector<NetworkHandle> networks;
    model::IdentityDefaults defaultIdentity;
    std::unique_ptr<SyncJournal> journal;
    platform::TaskHandle invitationExpiry;
    bool historyStorageStopped = false;
    std::optional<std::string> hostedIRCIdent;
    Anchor anchor;
};

}  // namespace velkin::service
