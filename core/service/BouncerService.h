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
// IRC client. Everything that calls back into the service (client events, scheduled
// tasks) holds the service and the record weakly and does nothing once either is gone or
// the record has left the network list.
//
// The class is implemented across several files, one per concern, each named in its
// section below. A concern with rules or state of its own is a nested class in the header
// of its name (DirectProfiles.h, PreviewedCleanup.h, PushSource.h, NetworkEvents.h), owned
// here and holding the service. One that stands on its own (Sending.h, Typing.h,
// MessageActions.h, SlashCommands.h) sees the service through a narrow context of its
// header's, which a small adapter of the service implements.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/channels/ChannelDirectory.h"
#include "core/channels/ChannelInvitationInbox.h"
#include "core/channels/ChannelJoinFailure.h"
#include "core/channels/ChannelRequests.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/CTCP.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/NetworkSettings.h"
#include "core/model/SendRequest.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerRoutes.h"
#include "core/service/BouncerState.h"
#include "core/service/BouncerSync.h"
#include "core/service/CommandRequest.h"
#include "core/service/ConversationRequests.h"
#include "core/service/HistoryRequests.h"
#include "core/service/NetworkState.h"
#include "core/service/PreparedMessage.h"
#include "core/service/NetworkDiscovery.h"
#include "core/service/NetworkPositions.h"
#include "core/service/HistoryExport.h"
#include "core/service/RemovedTextScrubber.h"
#include "core/service/HistoryStorage.h"
#include "core/service/SyncJournal.h"
#include "core/service/TypingRequests.h"
#include "core/store/DirectConversation.h"
#include "core/store/HistorySearch.h"
#include "core/store/StoreRecords.h"

namespace velkin::store {
class Store;
struct MessageAppend;
}
namespace velkin::platform {
class TLSClientContext;
}
namespace velkin::irc {
class IRCClient;
using platform::TLSClientContext;
class IRCStrictTransportSecurity;
class IdentConnections;
struct NetworkSASLRequest;
}  // namespace velkin::irc
namespace velkin::channels {
struct JoinRequest;
}
namespace velkin::dcc {
class DCCDownloads;
}

namespace velkin::push {
struct PushCandidate;
struct PushServiceLink;
struct LineNotification;
}

namespace velkin::service {

class ConversationIndex;
class FormattingRebuild;
class RemovedConversationEraser;
class HistoryExportSessions;
class BatchedHistoryRemover;
class InvitationExpiry;
class LineGroupQueue;
class ChangesOnDisk;
class WriteTurns;
class MessageActions;
class MessageActionsContext;
class ReadStateCounting;
class SearchIndexCatchUp;
class Sending;
class SendingContext;
class Typing;
class TypingContext;
class SlashCommands;
class SlashCommandsContext;

class BouncerService final : public BouncerRoutes, private CommandRoutes {
public:
    // The sender of every line the service writes itself.
    static constexpr std::string_view ownSender = "Elvane";

    // ---- Core (BouncerServiceCore.cpp) --------------------------------------------------

    // Loads the identity defaults and every saved network with its private conversations,
    // case mapping and invitation inbox (pruned, reconciled and saved again when that
    // changed it), and arms the invitation expiry. Fails with the first error of any step.
    // Builds its network discovery on the service's loop and TLS context unless given one.
    static Result<std::unique_ptr<BouncerService>> create(store::Store& store, platform::Loop& loop,
                                                          bool allowInsecureLoopback,
                                                          std::unique_ptr<NetworkDiscovery> discovery = nullptr);
    ~BouncerService();
    BouncerService(const BouncerService&) = delete;
    BouncerService& operator=(const BouncerService&) = delete;

    // Stops every client and the service's timers. Records stay; their states are left as
    // the stopping clients last reported them.
    void shutdown();

    // The live IRC connections the ident responder answers for.
    const std::shared_ptr<irc::IdentConnections>& identConnections() const { return identTable; }
    // The ident assigned by the account service, or none; an invalid one counts as none.
    // A change restarts the enabled networks and resets every device cursor.
    void setHostedIRCIdent(const std::optional<std::string>& ident) override;

    // Offered every stored incoming line that may deserve a notification, synchronously on
    // the loop (PushSource).
    void listenForPushCandidates(std::function<void(const push::PushCandidate&)> listener) override;

    SyncJournal& syncJournal() override { return *journal; }

    // Leaves no copy of deleted lines in the file, a bounded step per turn of the loop
    // (RemovedTextScrubber); call after anything that deletes stored lines. Requests coalesce.
    void requestHistoryPurge();
    const RemovedTextScrubber& textScrubber() const { return *scrubber; }

    // ---- History search (BouncerServiceSearch.cpp) ---------------------------------------

    // The newest hits among the saved channels and private conversations the query admits.
    Result<store::HistorySearchPage> search(const store::HistorySearchQuery& query) override;

    // ---- History export (BouncerServiceExport.cpp) ---------------------------------------

    // Fixes a snapshot of one conversation for `principal`, readable for 900 seconds; at
    // most 32 live at once.
    Result<HistoryExportDescriptor> startHistoryExport(const HistoryExportRequest& request,
                                                       const std::string& principal, platform::WallTime now) override;
    // The next page of the caller's export; refused once stored history was removed.
    Result<HistoryExportPage> historyExport(const HistoryExportQuery& query, const std::string& principal,
                                            platform::WallTime now) override;

    // ---- History storage (BouncerServiceStorage.cpp) ------------------------------------

    // The storage report; `canManage` is true for the administrator connection.
    Result<HistoryStorageStatus> storageStatus(bool canManage) override;

    // ---- History clean-up (PreviewedCleanup.cpp) -------------------------------------------

    // A preview holds its counted bounds for 600 seconds; applying it removes (PreviewedCleanup).
    Future<HistoryStoragePreview> previewHistoryStorage(const HistoryStoragePreviewRequest& request,
                                                        const std::string& principal, bool canManage,
                                                        platform::WallTime now) override;
    Result<Future<HistoryStorageStatus>> applyHistoryStorage(const HistoryStorageApplyRequest& request,
                                                             const std::string& principal, bool canManage,
                                                             platform::WallTime now,
                                                             std::function<Status()> reauthorize) override;

    // ---- DCC downloads (BouncerServiceCTCP.cpp) -----------------------------------------

    // The inbox of offered files, opened with the service on the store's DCC folder.
    dcc::DCCDownloads& dccDownloads() override { return *downloads; }
    bool whenChangesOnDisk(std::function<void(const Status& synced)> then) override;
    void inWriteTurn(std::function<void()> write) override;

    // ---- Start (BouncerServiceStart.cpp) ------------------------------------------------

    // Starts every enabled network in saved order; the runtime's start-up step.
    void startEnabledNetworks();

    // ---- Network status (BouncerServiceStatus.cpp) --------------------------------------

    // Stores one line in the network's status conversation (redacted) and journals it.
    Status receiveNetworkStatus(const std::string& networkId, const std::string& sender, const std::string& text,
                                const std::string& time, model::MessageKind kind);

    // ---- Incoming channel messages (BouncerServiceIncoming.cpp) -------------------------

    // Stores one chat line seen in a joined channel with its flags, journals it and offers
    // a push candidate. A line for a channel no longer saved is dropped without error.
    Status receiveChannelMessage(const std::string& networkId, const std::string& conversationId,
                                 const model::IRCUserIdentity& identity, const std::string& text,
                                 const std::string& time, bool mention, bool own,
                                 model::MessageKind kind, const std::optional<model::IRCMessageReference>& reference);

    // ---- Lines stored together (BouncerServiceLineGroup.cpp) ----------------------------

    // Runs `deliver` (the reports of the lines of one socket read) with their stores in
    // one transaction: one sync to disk instead of one per line. Each line still succeeds
    // or fails alone; nothing of the group reaches the journal or the push engine before
    // the commit. A failed commit drops the whole group, resets the devices' cursors and
    // is returned. Inside an open group `deliver` simply joins it; when no group can be
    // opened, each line is stored on its own, in a write turn. Nothing, with `deliver` not
    // run, while the store's thread starts its log over: the line groups wait for it
    // (LineGroupQueue).
    std::optional<Status> storeLineGroup(const std::function<void()>& deliver);
    // Queues the lines of one socket read for the group of every read ready in this turn,
    // stored by one task posted behind them (LineGroupQueue): `deliver` reports the lines
    // (and gives their number) inside that group, then `stored` gets the group's outcome, as
    // `storeLineGroup` would have returned it.
    void queueLineGroup(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored);

    // ---- Network administration (BouncerServiceNetworks.cpp) ----------------------------

    Result<BouncerState> addNetwork(const model::NetworkRequest& request) override;
    Result<BouncerState> addPreparedNetwork(model::NetworkConfiguration configuration);
    Result<NetworkIcon> networkIcon(const std::string& networkId) override;
    NetworkDiscovery& networkDiscovery() override { return *discovery; }
    Result<BouncerState> connect(const std::string& networkId, const std::optional<std::string>& nick,
                                 const std::optional<std::string>& realName,
                                 const std::optional<std::string>& ident) override;
    Result<BouncerState> disconnect(const std::string& networkId) override;
    Result<BouncerState> removeNetwork(const std::string& networkId) override;

    // An exact 36-byte UUID, in lower case.
    static Result<std::string> deletionID(std::string_view text);

    // ---- Saved channels (BouncerServiceChannels.cpp) ------------------------------------

    Result<BouncerState> reorderChannel(const std::string& networkId, const std::string& channelId,
                                        const std::optional<std::string>& beforeChannelId) override;
    // One device action on a joined channel, answered with the channel selected once the
    // server confirmed it.
    Future<BouncerState> manageChannel(const model::ChannelManagementRequest& request) override;
    Result<channels::ChannelPreview> previewChannelTopic(const channels::ChannelPreviewRequest& request) override;
    // Access lists and the LIST directory (BouncerServiceChannelLists.cpp).
    Future<channels::ChannelBanList> channelBans(const channels::ChannelBanQuery& query) override;
    Result<channels::ChannelDirectoryPage> startChannelDirectory(
        const channels::ChannelDirectoryStartRequest& request) override;
    Result<channels::ChannelDirectoryPage> channelDirectory(const channels::ChannelDirectoryQuery& query) override;

    // ---- Channel invitations (BouncerServiceInvitations.cpp) ----------------------------

    // An INVITE addressed to the bouncer. False when the inviter is hidden; true otherwise,
    // also when the channel is already joined and nothing is recorded.
    Result<bool> receiveChannelInvitation(const std::string& networkId, const std::string& channel,
                                          const model::IRCUserIdentity& identity);
    // Prunes every network's inbox; the first failed save stops the pass. Runs every 30
    // seconds (InvitationExpiry).
    Status expireInvitations();

    // ---- Snapshot (BouncerServiceSnapshot.cpp) ------------------------------------------

    static constexpr std::int64_t snapshotMessageLimit = 200;
    // The whole state; with the id of an existing conversation also that conversation's
    // newest messages in their device form. An id that names nothing selects nothing.
    Result<BouncerState> state(const std::optional<std::string>& conversationId = std::nullopt);
    // The same state once every read state is counted, a bounded step of the store per turn
    // of the loop (at once when all are cached).
    Future<BouncerState> countedState(const std::optional<std::string>& conversationId = std::nullopt) override;

    // ---- Conversation lookups (BouncerServiceConversations.cpp) -------------------------

    // The network that holds a status, channel or private conversation; none for an id
    // that names nothing.
    std::optional<std::string> networkID(const std::string& conversationId) const;

    // ---- Push previews and badges (PushSource.h) -----------------------------------------

    // What the push engine reads of the service (a line's preview, the badge), held weakly.
    push::PushServiceLink pushLink() override;

    // ---- Sending messages (Sending.h) ----------------------------------------------------

    // The send road itself (`Sending`), on its link to the service (BouncerServiceSendingContext.cpp).
    SendRoutes& sendRoutes() override;

    // ---- Message preparation (BouncerServicePreparation.cpp) ----------------------------

    // How a text would be cut into multiline messages for its conversation; nothing is
    // stored or sent.
    Result<PreparedMessage> prepareMessage(const PrepareMessageRequest& request) override;

    // ---- Joining and leaving channels (BouncerServiceJoins.cpp) -------------------------

    // Saves (or re-enables) the channel and asks the connection to join it. A password is
    // never saved here: the connection saves it once the server confirms the join.
    Result<BouncerState> join(const channels::JoinRequest& request) override;
    // Disables a saved channel and parts it; its id, key and history stay.
    Result<BouncerState> leave(const std::string& conversationId) override;

    // ---- Sync, read marks and history pages (BouncerServiceSync.cpp, ------------------
    // ---- BouncerServiceHistory.cpp, BouncerServicePresentation.cpp) ---------------------

    // The long poll of a device looking at `conversationId` (as it sent it). Never fails
    // itself: a refusal (429) or a store failure while building the reply fails the future.
    SyncPoll sync(const std::optional<std::string>& conversationId, const std::optional<std::string>& cursor) override;

    // Moves the conversation's read position forward and answers its read state, moved or
    // not, once counted (a move behind the newest line counts what is left after it, a step
    // per turn); only a move is journalled.
    Future<store::ReadState> markRead(const ReadRequest& request) override;

    // One page of a conversation's stored history, presented for devices.
    Result<store::HistoryPage> history(const std::string& conversationId,
                                       const std::optional<store::HistoryAnchor>& anchor, int limit);
    // The same page once the conversation's read state is counted, a bounded step of the
    // store per turn of the loop (at once when it is cached).
    Future<store::HistoryPage> countedHistory(const std::string& conversationId,
                                              const std::optional<store::HistoryAnchor>& anchor, int limit) override;
    // Settles once the read states of the conversations (every one when none is given) are
    // counted and cached, a bounded step per turn of the loop that every waiting request
    // shares; settled at once when they are. A conversation that leaves meanwhile is skipped.
    Future<void> readStatesCounted(const std::optional<std::string>& conversationId = std::nullopt);

    // Stored lines of one conversation in their device form. With `includePrecedingUpdates`
    // the answer also holds earlier lines whose presentation the given ones change. Without
    // a conversation the lines come back unchanged.
    Result<std::vector<model::ChatMessage>> presented(std::vector<model::ChatMessage> messages,
                                                      const std::optional<std::string>& conversationId,
                                                      bool includePrecedingUpdates);

    // ---- Private conversations and notices (BouncerServiceDirectMessages.cpp) ----------

    // A private line addressed to the bouncer (plain or CTCP ACTION). Without `identity`
    // the sender is known by nickname only. Errors stop the reporting connection.
    Status receiveDirectMessage(const std::string& networkId, const std::string& sender, const std::string& text,
                                const std::string& time, bool mention,
                                const std::optional<model::IRCUserIdentity>& identity,
                                const std::optional<model::IRCMessageReference>& reference);
    // A NOTICE to the bouncer's nickname (or an own notice to a nickname), filed in the
    // peer's conversation, the channel a device viewed last, or the status conversation.
    Status receivePrivateNotice(const std::string& networkId, const model::IRCUserIdentity& identity,
                                const std::string& text, const std::string& time, bool mention, bool own,
                                platform::MonoTime now, const std::optional<model::IRCMessageReference>& reference);
    // Another user's NICK: their one ordinary conversation follows the new nickname.
    Status peerNicknameChanged(const std::string& networkId, const std::string& previous,
                               const std::string& replacement);
    // The server refused a private message; `reason` is shown beside every matching
    // conversation until the peer speaks again.
    void directMessageError(const std::string& networkId, const std::string& recipient, const std::string& reason);
    // Finds or creates the conversation with a nickname and answers the snapshot showing it.
    Result<BouncerState> openDirectMessage(const store::DirectOpenRequest& request) override;
    // The server announced a case mapping for the network.
    Status directMappingChanged(const std::string& networkId, model::IRCCaseMapping mapping);

    // ---- Typing and the channel on screen (Typing.h) -------------------------------------

    // Typing itself (`Typing`), on its link to the service (BouncerServiceTypingContext.cpp).
    TypingRoutes& typingRoutes() override;
    void clearActiveConversation(const std::string& principal) override;

    // ---- Slash commands and connect commands (SlashCommands.h) --------------------------

    // The commands' route is the service's own: it writes the snapshot a command's answer
    // shows (BouncerServiceSlashCommandsContext.cpp).
    CommandRoutes& commandRoutes() override;

    // ---- Message actions (MessageActions.h, BouncerServiceMessageActionsContext.cpp) ------

    MessageActionRoutes& messageActionRoutes() override;

    // ---- Identity and network settings (BouncerServiceSettings.cpp) -------------------

    const model::IdentityDefaults& identityDefaults() const override;
    // Saves new defaults; networks that follow them restart only when asked to.
    Result<BouncerState> setIdentityDefaults(const model::IdentityDefaultsRequest& request) override;
    model::NetworkSettingsCapabilities networkSettingsCapabilities() const override;
    Result<model::NetworkSettings> networkSettings(const std::string& networkId, bool includeIdentityDefaults) override;
    // Saves the fields present; restarts when asked, or when a connection setting changed
    // and nobody said not to.
    Result<BouncerState> setNetworkSettings(const model::NetworkSettingsRequest& request) override;
    // Replaces or removes the SASL login; restarts unless asked not to.
    Result<BouncerState> setSASL(const irc::NetworkSASLRequest& request) override;

    // ---- Ignore rules (BouncerServiceIgnores.cpp) ---------------------------------------

    // Adds a rule, or changes the action of the rule with the same kind and pattern.
    Result<BouncerState> addIgnoreRule(const IgnoreRuleRequest& request) override;
    Result<BouncerState> setIgnoreAction(const IgnoreActionRequest& request) override;
    Result<BouncerState> removeIgnoreRule(const IgnoreRemoveRequest& request) override;

    // ---- Closing conversations (BouncerServiceClosing.cpp) ------------------------------

    // Removes a channel or private conversation with its history; closing an id nobody
    // holds (again) answers the snapshot unchanged.
    Result<BouncerState> closeConversation(const CloseConversationRequest& request) override;

    // ---- Answering invitations (BouncerServiceInvitations.cpp) --------------------------

    Result<BouncerState> respondChannelInvitation(const channels::ChannelInvitationResponseRequest& request) override;

private:
    class Network;
    // Concerns with rules of their own, each a class in the header of its name, included
    // only by the service's own implementation files.
    class NetworkEvents;
    class DirectProfiles;
    class PreviewedCleanup;
    class PushSource;
    // The service as the send road sees it (BouncerServiceSendingContext.cpp), made there.
    class SendingLink;
    std::unique_ptr<SendingContext> sendingContext();
    // The service as typing sees it (BouncerServiceTypingContext.cpp), made there.
    class TypingLink;
    std::unique_ptr<TypingContext> typingContext();
    // The service as message actions see it (BouncerServiceMessageActionsContext.cpp), made there.
    class MessageActionsLink;
    std::unique_ptr<MessageActionsContext> messageActionsContext();
    // The service as slash commands see it (BouncerServiceSlashCommandsContext.cpp), made there.
    class SlashCommandsLink;
    std::unique_ptr<SlashCommandsContext> slashCommandsContext();
    // A command carried out by the commands, answered with the snapshot their answer shows.
    Future<CommandResult> command(const CommandRequest& request) override;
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
    // The network's LIST directory, made on first use; it outlives the network's clients.
    const std::shared_ptr<channels::ChannelDirectory>& directoryOf(Network& network);
    Network* findNetwork(std::string_view networkId) const;
    NetworkHandle handleOf(const Network& network) const;
    // The network and saved channel a channel request names; none, with `failure` set, when
    // either is unknown or the ids are not UUIDs.
    std::pair<Network*, const model::ChannelConfiguration*> managementChannel(const std::string& networkId,
                                                                            const std::string& conversationId,
                                                                            Status& failure) const;
    bool holds(const Network& network) const;
    void checkLoop() const;
    // Stops a client now and frees it on a later turn: it may be the caller of the
    // report that asked for it.
    void retire(std::unique_ptr<irc::IRCClient> client);

    // ---- Start internals --------------------------------------------------------------

    void start(Network& network);
    // The network stopped because its store could not write: it starts again by itself
    // once the store writes (StorageRetry), unless the user disconnected it meanwhile.
    void retryAfterStorageFailure(Network& network);
    // The configuration a new client runs with, or the sentence of the first failed check.
    Result<model::NetworkConfiguration> connectionConfiguration(const Network& network) const;

    // ---- Network status internals -----------------------------------------------------

    void updateStatus(Network& network, ConnectionStatus status, const std::optional<std::string>& error,
                      const std::string& nick);
    // The store refused what the network's connection reported outside a line group: the
    // connection stops and shows `sentence`, and starts again once the store writes.
    void connectionNotStored(Network& network, std::string sentence);
    // Secrets of the running connection's and of the saved configuration removed.
    std::string redacted(const Network& network, std::string_view text) const;
    Status recordActivity(Network& network, const std::string& conversationId, const std::string& sender,
                          const std::string& text, const std::string& time, const std::string& activity);

    // ---- Invitation internals ---------------------------------------------------------

    // Stores the inbox when it differs from the record's, then shows it and journals it.
    Status saveInvitations(channels::ChannelInvitationInbox inbox, Network& network);

    // ---- Background erasure (BouncerServiceErasure.cpp) ---------------------------------

    // Erases the history of removed conversations one batch per turn of the loop, until
    // none waits (RemovedConversationEraser).
    void scheduleConversationErasure();

    // ---- Private conversation internals -----------------------------------------------

    // The conversations whose nickname folds to one of `keys` (under the network's mapping):
    // the collision inbox's and the ambiguity sentence, their device view, and their
    // partners. Costs what those conversations hold, not the length of the list.
    void refreshDirectStates(Network& network, std::vector<std::string> keys);
    // Every conversation: after the list was loaded or reloaded, or under a new mapping.
    void refreshDirectStates(Network& network);

    // ---- Snapshot internals -----------------------------------------------------------

    Result<std::vector<store::ReadState>> readStates();

    // ---- Conversation lookup internals ------------------------------------------------

    struct ChannelPosition {
        Network* network = nullptr;
        std::size_t index = 0;  // in the saved list and in the channel states alike
    };
    // The saved channel with this id, on any network.
    Result<ChannelPosition> conversation(const std::string& conversationId) const;
    // Positions of the ordinary private conversations of the network whose nickname folds
    // like `nickname` under the network's mapping.
    std::vector<std::size_t> matchingDirect(const Network& network, std::string_view nickname) const;
    // Line groups being delivered; profile changes wait for the outermost to end.
    int lineGroupDepth = 0;
    // Delivers a group's lines, then reads the profile changes they noted; false when the
    // service went away meanwhile.
    bool deliverLineGroup(const std::function<void()>& deliver);
    // What follows the store's commits to the disk: the groups' changes and push candidates,
    // and the answers that wait for a request's change.
    std::unique_ptr<ChangesOnDisk> changesOnDisk;

    // ---- Incoming lines and private conversations (BouncerServiceIncoming.cpp, -----------
    // ---- BouncerServiceDirectMessages.cpp) -------------------------------------------------

    // The road of every chat line received from the server (BouncerServiceIncoming.cpp): stores
    // it, with its server reference when it has one and counted as `notification` decided,
    // runs `stored` for what the line changes besides itself, journals it, and offers it for
    // push (naming `sender`) when the decision says so. A line whose server id the
    // conversation holds already is the same message again, and nothing happens.
    Status receiveLine(Network& network, store::MessageAppend line, const push::LineNotification& notification,
                       const model::IRCUserIdentity& sender, const std::optional<model::IRCMessageReference>& reference,
                       const std::function<void()>& stored = {});
    // The one road of a new line into history, received, sent or the service's own: stores
    // it, lets `stored` present the message or apply what the line changes besides itself,
    // and journals the message with its conversation's read state after the line. Gives the
    // message as journalled.
    Result<model::ChatMessage> storeLine(const store::MessageAppend& line,
                                         const std::function<void(model::ChatMessage&)>& stored = {});

    enum class Incoming : bool { no, yes };
    // The conversation for a nickname, created when none matches. Ambiguous nicknames are
    // refused for devices and filed in a collision inbox for incoming lines.
    Result<store::DirectConversation> directConversation(Network& network, const std::string& nickname,
                                                         Incoming incoming);
    Result<store::DirectConversation> createDirect(Network& network, const std::string& nickname,
                                                   bool collisionInbox);

    // ---- Sync internals -----------------------------------------------------------------

    // A conversation's read state for the journal beside a change: the cached one, or none
    // while its count is under way (the first moments after a start), when the count, a step
    // per turn, journals it once done instead of being finished at once here.
    std::optional<store::ReadState> journalReadState(const std::string& conversationId);

    // The conversation id when it names, as exact text, a network's status conversation,
    // one of its saved channels or one of its private conversations.
    std::optional<std::string> selectedConversation(const std::optional<std::string>& conversationId) const;
    // The first network holding the conversation; 409 otherwise.
    Result<Network*> conversationNetwork(std::string_view conversationId) const;
    // Before a read whose answer shows devices stored lines (a snapshot, a history page, a
    // search): from a failed sync until the store has its commits on disk again, the store's
    // error, since what the read would find may be lost to a power cut.
    Status shownReadsOnDisk() const;
    // The member list of a saved channel; none for any other conversation.
    std::optional<channels::ChannelMembersJSON> selectedMembers(const std::optional<std::string>& selected) const;
    Result<BouncerSync> syncReply(const SyncJournal::Delta& delta, const std::optional<std::string>& conversationId);
    Result<BouncerSync> fullSyncReply(BouncerSync reply, const std::optional<std::string>& selected);
    // A full reply reads the lines from the store, where the newest commits may not be on disk
    // yet (a delta's wait in the journal until they are): it is answered once the commits it
    // read are, or with the store's error where their sync failed.
    Future<BouncerSync> onceShownOnDisk(Result<BouncerSync> reply);

    // ---- Ignore rules and closing internals ---------------------------------------------

    // Stores the list when it changed, shows it, drops the typing of users it now ignores
    // and journals it.
    Status saveIgnoreRules(std::vector<model::IgnoreRule> rules, Network& network);
    // The network a request names by exact UUID.
    Result<Network*> ignoreNetwork(const std::string& networkId) const;
    // Erases the conversation, its saved entry and (with a receipt) records the command,
    // in one transaction, then forgets it in memory and resets every device's cursor.
    Status close(const std::string& conversationId, Network& network,
                 const std::optional<store::CloseCommandReceipt>& receipt);
    // Where a line's sender stands with the network's ignore rules.
    std::optional<model::IgnoreAction> ignoreAction(const Network& network,
                                                    const model::IRCUserIdentity& identity) const;

    // ---- Fields -------------------------------------------------------------------------

    platform::Loop& loop;
    store::Store& store;
    std::shared_ptr<irc::TLSClientContext> tlsContext;
    std::shared_ptr<irc::IRCStrictTransportSecurity> strictTransportSecurity;  // shared by every client
    std::shared_ptr<irc::IdentConnections> identTable;
    const bool allowInsecureLoopback;
    std::vector<NetworkHandle> networks;
    mutable NetworkPositions networkPositions;  // of `networks`, by id
    model::IdentityDefaults defaultIdentity;
    std::unique_ptr<SyncJournal> journal;
    std::unique_ptr<NetworkDiscovery> discovery;
    std::unique_ptr<dcc::DCCDownloads> downloads;
    // Every write of the loop's outside a line group; before the background concerns, whose
    // steps take their turns.
    std::unique_ptr<WriteTurns> writeTurns;
    std::unique_ptr<InvitationExpiry> invitationExpiry;
    std::unique_ptr<FormattingRebuild> formattingRebuild;
    std::unique_ptr<HistoryExportSessions> historyExports;
    std::unique_ptr<RemovedTextScrubber> scrubber;
    std::unique_ptr<RemovedConversationEraser> eraser;  // after `scrubber`, which it requests
    std::unique_ptr<BatchedHistoryRemover> remover;  // after `journal` and `scrubber`, which it tells
    std::unique_ptr<SearchIndexCatchUp> searchCatchUp;
    // The socket reads waiting for the next line group.
    std::unique_ptr<LineGroupQueue> lineGroups;
    std::optional<std::string> hostedIRCIdent;
    Anchor anchor;
    // Which network holds each conversation id, over `networks`.
    std::unique_ptr<ConversationIndex> conversationIndex;
    // Counts for every request that waits, one budget per turn for all of them.
    std::unique_ptr<ReadStateCounting> readStateCounting;
    // The concerns with classes of their own. The nested ones (`DirectProfiles`,
    // `PreviewedCleanup`, `PushSource`) hold the service; the four that stand on their own
    // hold only the context their link answers for the service.
    std::unique_ptr<DirectProfiles> directProfiles;
    std::unique_ptr<SendingContext> sendingLink;  // a SendingLink; before `sending`, which holds it
    std::unique_ptr<Sending> sending;
    std::unique_ptr<TypingContext> typingLink;  // a TypingLink; before `typing`, which holds it
    std::unique_ptr<Typing> typing;
    std::unique_ptr<SlashCommandsContext> slashCommandsLink;  // before the commands, which hold it
    std::unique_ptr<SlashCommands> slashCommands;
    std::unique_ptr<MessageActionsContext> messageActionsLink;  // before the concern that holds it
    std::unique_ptr<MessageActions> messageActions;
    std::unique_ptr<PreviewedCleanup> cleanup;
    std::unique_ptr<PushSource> pushSource;
};

}  // namespace velkin::service
