#pragma once
// The bouncer's connection to one IRC network.
//
// One client per enabled network, owned by the service's network record and confined to
// the service's loop. It opens one TCP or TLS connection at a time, negotiates capabilities
// and SASL, registers, keeps the link alive with PING, and after a failure reconnects with
// a growing delay (1, 2, 4, 8, 16, then 30 seconds) until it registers or is stopped. A
// refusal that cannot succeed on retry (bad credentials, a refused registration) stops it
// for good; so do an event it could not store, which it reports as a storage failure for
// its owner to act on, and `stop()`. A stopped client is never connected again: the service
// builds a new one.
//
// Connections are numbered by `generation`. Every event, timer and write completion carries
// the generation it was made for and does nothing once that is stale or the client is
// stopped, so late events of an old connection never touch the new one.
//
// Reports (`IRCClientEvents`) run synchronously on the loop and may stop or even destroy
// the client; after each one the client checks that it still exists and is still on the
// same connection before it goes on.
//
// The inbound dispatcher (`received`) lives in IRCDispatcher.cpp.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/ChannelBans.h"
#include "core/channels/ChannelDirectory.h"
#include "core/channels/ChannelJoinFailure.h"
#include "core/channels/ChannelManagement.h"
#include "core/channels/ChannelManagementOperation.h"
#include "core/channels/ChannelMember.h"
#include "core/channels/IRCMemberFeatures.h"
#include "core/irc/IRCAccountRegistrationWait.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCCTCPPings.h"
#include "core/irc/IRCChannelMemberships.h"
#include "core/irc/IRCClientReports.h"
#include "core/irc/IRCJoinForwards.h"
#include "core/irc/IRCLinesInFlight.h"
#include "core/irc/IRCMembershipWalk.h"
#include "core/irc/IRCMultilineSender.h"
#include "core/irc/IRCNicknameChange.h"
#include "core/irc/IRCPendingInteractions.h"
#include "core/irc/IRCProfiles.h"
#include "core/irc/IRCRegistration.h"
#include "core/irc/IRCSTSSession.h"
#include "core/irc/IRCServerJoins.h"
#include "core/irc/IRCStrictTransportSecurity.h"
#include "core/irc/IRCTransport.h"
#include "core/irc/IRCWhoRefresh.h"
#include "core/irc/IRCWritePacer.h"
#include "core/irc/RawWriteOutcome.h"
#include "core/ircext/IRCMonitor.h"
#include "core/ircext/IRCMultilinePlan.h"
#include "core/ircext/IRCMultilineReceiver.h"
#include "core/ircext/TypingStatus.h"
#include "core/ircext/UserProfile.h"
#include "core/ircext/WhoisLookup.h"
#include "core/model/CTCP.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/ChatMessage.h"
#include "core/model/ConnectionStates.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/model/IRCMessageInteraction.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/MessageInteractions.h"
#include "core/model/MessageReply.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/OutgoingMessageEchoes.h"
#include "core/platform/APIError.h"
#include "core/platform/Crypto.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

using model::ConnectionStatus;

class IRCClient {
public:
    static constexpr platform::Duration connectTimeout = std::chrono::seconds(15);
    static constexpr platform::Duration registrationTimeLimit = std::chrono::seconds(30);
    static constexpr platform::Duration heartbeatInterval = std::chrono::seconds(60);
    // What the heartbeat's PING carries, and so its PONG.
    static constexpr std::string_view heartbeatToken = "velkin";
    // How long `stop()` lets its QUIT go out before the socket closes regardless.
    static constexpr platform::Duration quitDeadline = std::chrono::seconds(2);

    // `config` is validated, with blank identity fields filled from the defaults. `tls` is
    // needed only when the connection uses TLS. `strictTransportSecurity` is the service's
    // shared policy store; a client given none keeps its own, in memory. Each open socket
    // is registered in `identConnections`, when given, for the ident responder. `directory`
    // is the network's channel directory, which outlives the client; a client given none
    // keeps its own. `opener`, when given, opens each attempt's transport instead of a
    // socket (a peer scripted in the same process). `events` receives every report; without
    // any they are dropped. No network work happens until `connect()`.
    IRCClient(model::NetworkConfiguration config, platform::Loop& loop, std::shared_ptr<TLSClientContext> tls,
              std::optional<std::string> hostedIRCIdent, std::shared_ptr<IRCClientEvents> events,
              std::shared_ptr<IRCStrictTransportSecurity> strictTransportSecurity = nullptr,
              std::shared_ptr<IdentConnections> identConnections = nullptr,
              std::shared_ptr<channels::ChannelDirectory> directory = nullptr, IRCTransport::Opener opener = nullptr);
    // Frees the client without reports; the connection, if any, closes at once. The
    // service calls `stop()` first.
    ~IRCClient();
    IRCClient(const IRCClient&) = delete;
    IRCClient& operator=(const IRCClient&) = delete;

    // Begins one connection attempt; does nothing once stopped.
    void connect();
    // Ends the client for good: pending work is answered, timers go, and a live connection
    // gets "QUIT :Client disconnected" before it closes.
    void stop();

    // Writes one line (CR LF is added) on the current connection, in its lane of the pacer
    // (`IRCWritePacer`; the connection's own lines go at once): the future settles once the
    // line went out, and fails with 503 when there is no connection or it ended while the
    // line still waited. The line is not checked: callers compose and validate it.
    using Lane = IRCWritePacer::Lane;
    Future<void> write(std::string line, Lane lane = Lane::immediate);
    // The refusal of a device's line while as many lines as the connection lets wait are
    // waiting to go out.
    static constexpr std::string_view sendQueueFullText = IRCWritePacer::fullText;

    // A newer saved configuration; its identity, SASL, server password and connect commands
    // take effect at the next connection attempt.
    void setSavedConnectionSettings(model::NetworkConfiguration settings);

    // Whether two nicknames or channel names are the same under the connection's mapping.
    bool sameName(std::string_view a, std::string_view b) const;
    // The text with every secret this connection learned replaced by "[redacted]". The
    // configuration's own secrets are the service's to redact.
    std::string redactChannelKeys(std::string_view text) const;

    bool enabled() const { return isEnabled; }
    bool registered() const { return isRegistered; }
    bool connected() const { return channelOpen; }
    std::int64_t generation() const { return currentGeneration; }
    std::int64_t attempts() const { return failedAttempts; }
    const std::string& nick() const { return currentNick; }
    const model::NetworkConfiguration& configuration() const { return config; }
    const IRCRegistration& registration() const { return negotiation; }
    model::IRCCaseMapping caseMapping() const { return mapping; }

    // The client-tag rule: a client-only tag may be sent only on a registered connection
    // with "message-tags" whose server does not deny the tag's name.
    bool clientTagAllowed(std::string_view name) const;

    // ---- Channel memberships (IRCClientChannels.cpp) ----
    static constexpr platform::Duration joinConfirmationTime = std::chrono::seconds(30);
    static constexpr platform::Duration closingPartTime = std::chrono::seconds(15);
    static constexpr std::size_t maximumJoinSecrets = 64;

    // Whether a join of that channel with that optional password may be made now.
    Status validateJoin(std::string_view name, const std::optional<std::string>& password) const;
    // Adds or updates the membership of a saved channel and joins it. An empty password
    // joins without a key even when one is saved.
    Status join(const model::ChannelConfiguration& channel, const std::optional<std::string>& password);
    // Leaves the channel and keeps the membership, disabled.
    void leave(std::string_view id);
    // Leaves the channel and drops the membership for good.
    void closeMembership(std::string_view id);

    // The one enabled, live membership "joining" or "joined" of that name, or none.
    IRCChannelMembership* membership(std::string_view channel);
    // A channel name with its leading STATUSMSG prefixes removed; any other target unchanged.
    std::string statusMessageTarget(std::string_view target) const { return memberFeatures.messageTarget(target); }
    // The one enabled, live membership whose JOIN was sent on this connection, or none.
    IRCChannelMembership* pendingJoin(std::string_view channel);
    IRCChannelMembership* membershipWithID(std::string_view id);
    const std::vector<std::shared_ptr<IRCChannelMembership>>& memberships() const { return channelMemberships.all(); }
    // The ids of the memberships whose roster holds a nickname, by the nickname folded under
    // rfc1459 and in membership order, once for each folded nickname of the roster that
    // folds so: what user-wide lines and profile reads look at instead of every roster.
    std::map<std::string, std::vector<std::string>> rosterNicknameIndex() const {
        return channelMemberships.rosterNicknameIndex();
    }

    // ---- Channel actions (IRCClientChannelChanges.cpp) ----
    // Sends one device action on a joined channel and completes when the server confirms or
    // refuses it, or after 8 seconds. One at a time; an action whose outcome is uncertain
    // blocks the next until the server settles it or the connection resets.
    Future<void> manageChannel(const model::ChannelManagementRequest& request);
    // The member rows of a channel conversation with the actions we may take on each; none
    // without a membership of that id.
    std::optional<channels::ChannelMembers> members(std::string_view conversationId);
    // The same list written as its JSON, straight from the roster; false (nothing written)
    // without a membership of that id. The buffer grows once for the whole list, with
    // `room` bytes to spare for whoever goes on writing into it.
    bool writeMembers(std::string_view conversationId, platform::json::Writer& out, std::size_t room = 0);
    static constexpr platform::Duration channelChangeTimeLimit = std::chrono::seconds(8);

    // ---- Access lists and the channel directory (IRCClientChannelLists.cpp) ----
    // One access list of a channel we operate in, with one MODE query at a time, cached until
    // the server's MODE lines or a membership change drop it. Refusals fail the future.
    Future<std::vector<channels::ChannelBan>> channelBans(const channels::ChannelBanQuery& query);
    // Starts or joins the network's LIST and gives its first page.
    Result<channels::ChannelDirectoryPage> startChannelDirectory(bool refresh);
    // Expires with the client: lets a caller tell this client from a later one.
    std::weak_ptr<const bool> lifetime() const { return life; }

    // ---- Own messages and own identity (IRCClientMessages.cpp) ----
    // The checks a device message passes before it is stored; a multiline one is planned as
    // its batch would be.
    Status validateMessage(std::string_view text, std::string_view target,
                           const std::optional<model::MessageReplyTarget>& reply, bool multiline) const;
    // Sends a stored device message and tells how its write ended: `written` once the line
    // was written (a multiline batch: once confirmed, see `writeMultiline`), and any refusal
    // as an outcome too. The client never writes it again.
    Future<MessageWriteOutcome> sendMessage(std::string_view text, const std::string& conversationId,
                             const std::optional<std::string>& nickname,
                             const std::optional<model::MessageReplyTarget>& reply, std::int64_t localMessageId,
                             bool multiline, bool paced);
    // Whether "+reply" may be sent.
    bool replyTagsSupported() const { return clientTagAllowed("reply"); }

    // ---- Multiline batches (IRCClientMultiline.cpp) ----
    // The server's batch limits while "draft/multiline", "batch" and "message-tags" are all
    // enabled on a registered connection and the capability's value is usable; else none.
    std::optional<ircext::IRCMultilineLimits> multilineLimits() const;
    // Whether a batch may go to that target now: 409 without limits or while a batch is
    // unconfirmed, 400 for the services nicknames. The limits when it may.
    Result<ircext::IRCMultilineLimits> multilineConfiguration(std::string_view target) const;
    // How a draft would be cut into batches for that target; nothing is written.
    Result<std::vector<ircext::IRCMultilinePlan::Chunk>> prepareMultiline(
        std::string_view text, std::string_view target, const std::optional<model::MessageReplyTarget>& reply) const;

    // ---- Message actions (IRCClientInteractions.cpp) ----
    // What the server lets this connection do with messages now; `isChannel` is left false.
    model::MessageInteractionContext interactionContext() const;
    // Sends one labelled action and completes with the stored message once the server's
    // echo was applied; every refusal is a failed future.
    Future<model::ChatMessage> sendInteraction(const model::IRCMessageInteraction& action, const std::string& target,
                                               std::int64_t messageId);

    // ---- Raw lines (IRCClientRaw.cpp) ----
    // A typed line or CTCP query whose write broke off may still have reached the server, so
    // its sender is told that rather than the socket's own reason.
    static constexpr std::string_view rawDeliveryUnconfirmedText =
        "Command delivery could not be confirmed. Check network status before sending it again.";
    static constexpr std::string_view ctcpDeliveryUnconfirmedText =
        "CTCP delivery could not be confirmed. Check for a reply before sending it again.";

    // Writes one user-typed IRC line (without CR LF) after the raw-line check; needs an
    // enabled, registered, open connection. A typed REGISTER goes to the account
    // registration and a typed WHOIS to the lookup instead; each ends once the server answered
    // it, and `unconfirmed` when no answer came. A write of the line (a typed WHO's included)
    // that broke off ends `unconfirmed`.
    Future<RawWriteOutcome> sendRaw(std::string line);
    // Writes one line its sender composed and checked (a saved connect command); refused
    // when there is no connection to write it to, `unconfirmed` when its write broke off.
    Future<RawWriteOutcome> writeComposed(std::string line);
    // Writes "@+typing=<state> TAGMSG <target>" when the typing tag may be used, the
    // channel is joined or the nickname is valid and not ours; otherwise drops it.
    void sendTyping(ircext::TypingStatus state, const std::string& target);

    // ---- CTCP queries and nickname changes (IRCClientCTCP.cpp, IRCClientNickname.cpp) ----
    static constexpr std::size_t maximumCTCPPings = IRCCTCPPings::maximum;

    // Writes a CTCP query to one nickname; `unconfirmed` when the write broke off. A PING
    // without argument carries a token of ours so that its reply shows the round trip.
    Future<RawWriteOutcome> sendCTCP(const model::CTCP::Request& request, const std::string& nickname);
    // Asks the server for another nickname; succeeds when the server confirms it, after
    // which the next registration uses it too. One change waits at a time.
    Future<void> changeNickname(const std::string& nickname);
    // Looks a nickname up with WHOIS; requests for the same nickname while one runs share
    // its answer. An incomplete answer is a result with its reason, not a failure.
    Future<ircext::WhoisResult> whois(const std::string& nickname);

    // ---- Connect commands (IRCConnectCommands.cpp) ----
    static constexpr platform::Duration connectCommandSpacing = std::chrono::seconds(1);
    static constexpr platform::Duration connectEchoWait = std::chrono::seconds(30);

    // ---- Profiles and presence (IRCClientProfiles.cpp, IRCProfiles) ----
    // Nicknames a device looks at are looked up with background WHO when no joined channel
    // knows them: each request keeps a nickname wanted for `profileDemand`, a result stays
    // fresh for `IRCWhoRefresh::interval`, and at most `maximumProfileLookups` are kept.
    static constexpr platform::Duration profileDemand = IRCProfiles::demand;
    static constexpr std::size_t maximumProfileLookups = IRCProfiles::maximumLookups;

    // Keeps these nicknames looked up for a while; `mapping` is the one the caller folded
    // with, and a call under another mapping than the connection's is ignored.
    void requestProfiles(const std::vector<std::string>& nicknames, model::IRCCaseMapping mapping);
    // The private partners the service follows, each under an order of its own that places
    // it on the MONITOR list (lower first); while there is one, the own nickname's lookup
    // is wanted too. `followPartners` hands over the whole list; `followPartner` (a partner
    // came or changed nickname) and `unfollowPartner` change one and cost what that one
    // touches. Lookups of nicknames no longer wanted are dropped.
    using Partner = IRCProfiles::Partner;
    void followPartners(const std::vector<Partner>& partners);
    void followPartner(std::uint64_t order, const std::string& nickname);
    void unfollowPartner(std::uint64_t order);
    // What `profiles` may show differently since the last call, noted while partners are
    // followed: the folded nicknames, or everything (a new mapping, a capability gained or
    // lost). Lookups of these nicknames that a joined channel now knows are dropped: its
    // member list is fresher.
    using ProfileChanges = IRCProfiles::Changes;
    ProfileChanges takeProfileChanges() { return userProfiles.takeChanges(); }
    // What is known of these nicknames, by nickname folded with `mapping`: a joined
    // channel's member first, then MONITOR and WHO lookups; MONITOR decides `online`
    // whenever it knows it. Empty unless registered under that very mapping.
    std::map<std::string, ircext::UserProfile> profiles(const std::vector<std::string>& nicknames,
                                                        model::IRCCaseMapping mapping) const;
    const ircext::IRCMonitor& monitorState() const { return userProfiles.monitorState(); }

private:
    // Tests drive the dispatcher's entry points and the writes behind typed lines directly,
    // and read the state the connection keeps to itself.
    friend class IRCClientTestPeer;

    // ---- Entry points of the inbound dispatcher, each for the current connection's lines ----
    // Memberships (IRCClientChannels.cpp).
    // Own JOIN (sender is our nickname) of the membership: confirms its join, or makes it
    // joined when the server joined a saved channel the user wants without a JOIN of ours.
    void ownJoin(const std::shared_ptr<IRCChannelMembership>& membership);
    // The first saved channel of that name the user wants joined, not yet asked for or whose
    // join failed: one an own JOIN that no join of ours awaits makes joined.
    IRCChannelMembership* wantedMembership(std::string_view channel);
    // Own JOIN of a channel that no membership takes: leaves it when it is the target of a
    // forward of ours, and otherwise only remembers it for a device that asks for it later.
    void unaskedJoin(const std::string& channel);
    // Own PART: answers our PART or records that the server ended the membership. Call
    // after the activity line was recorded.
    void ownPart(const model::IRCMessage& message);
    // KICK of our nickname from a "joined" membership. Call after the activity line.
    void kicked(const model::IRCMessage& message);
    // A join refusal numeric from the server, addressed to us, for a JOIN of this
    // connection; true when consumed.
    bool receiveJoinFailure(const model::IRCMessage& message);
    // A join-failure numeric `receiveJoinFailure` left, naming `channel`: answers a PART
    // (442, 403) or ends the membership it names, unless the membership is joined and the
    // numeric refuses something done in it; true when consumed.
    bool channelFailureNumeric(const model::IRCMessage& message, const std::string& channel);
    // After every 005 line: re-checks aliases under the possibly new case mapping.
    void recheckAliases(bool caseMappingChanged);
    // After a mode list was applied to the membership's mode state; false when the client
    // was stopped because the key could not be saved.
    bool rememberChannelKey(IRCChannelMembership& membership, const std::vector<channels::IRCMemberFeatures::Change>& changes,
                            bool initialComplete);
    // The device view of the membership's modes and of the rights our prefixes give.
    channels::ChannelManagement management(const IRCChannelMembership& membership) const;
    // `membership` of a message target, also through STATUSMSG prefixes.
    IRCChannelMembership* messageMembership(std::string_view target);

    // Own messages and identity (IRCClientMessages.cpp).
    // An own PRIVMSG (plain or ACTION): true when it was an echo of ours and must not be
    // reported as a message.
    bool receiveOwnEcho(const model::IRCMessage& message, const std::optional<model::IRCMessageReference>& reference);
    // The echo of a row: its refusal taken back, its server identity recorded; false when the
    // line goes no further.
    bool reportEcho(const model::OutgoingMessageEchoes::Pending& row,
                    const std::optional<model::IRCMessageReference>& reference);
    // Echoes that gave no id when they came, placed since by later answers.
    void reportEchoesPlacedLater();
    // Every line of the connection before any handler consumes it.
    void observeMessageIdentity(const model::IRCMessage& message);
    // A BATCH line while "batch" is enabled.
    void receiveBatch(const model::IRCMessage& message) { echoes.receiveBatch(message); }
    // An echo-related capability was removed.
    void echoCapabilityLost() { echoes.capabilityLost(); }
    void updateOwnIdentity(const std::optional<model::IRCUserIdentity>& identity);
    // The sender of an incoming line as reported with messages.
    model::IRCUserIdentity userIdentity(const model::IRCMessage& message, std::string_view nickname) const;

    // Connect commands (IRCConnectCommands.cpp).
    // A 376 or 422 from the server to our nickname; true when it was one.
    bool messageOfTheDayEnded(const model::IRCMessage& message, std::int64_t g);
    // Whether an own message echo was written by a connect command; true consumes it.
    bool consumeConnectEcho(std::string_view target, std::string_view text);

    // ---- Writes behind the public sends ----
    // Writes one composed line. With a scope and row id it is followed until the server shows it
    // read it (see `linesInFlight`), waiting for its echo where the server echoes own messages.
    Future<MessageWriteOutcome> writeMessage(std::string line, const std::optional<std::string>& scope,
                                             std::optional<std::int64_t> localMessageId);
    // A WHO typed by the user (the raw line as typed; `sendRaw` hands it here). It goes out
    // when the wire is free and its replies are shown as status lines instead of being
    // applied; the future settles when the line was written. Refused with 409 while another
    // one is pending, 504 when it cannot go out within `IRCWhoRefresh::timeout`, 503 when
    // the connection closes first; `unconfirmed` when its write broke off.
    Future<RawWriteOutcome> sendManualWho(std::string line);
    // The access lists ("b", "e", "I") a typed MODE line for a channel asks for.
    std::string rawAccessListModes(std::string_view line) const;

    // ---- Profiles and presence ----
    // Drops the nickname's lookup; false when the report destroyed the client.
    [[nodiscard]] bool invalidateProfile(std::string_view nickname);
    // Writes the MONITOR lines on a registered connection.
    void sendMonitor(const std::vector<std::string>& lines);
    // The dispatcher's presence step: MONITOR replies. True when the line was consumed.
    bool receivePresence(const model::IRCMessage& message, std::int64_t g);
    // What a user's line shows of a looked-up or monitored user.
    void observeProfiles(const model::IRCMessage& message);
    // A profile capability was withdrawn.
    void profileCapabilitiesLost();
    // A typed MONITOR line: written as typed, then mirrored into our own list.
    Future<void> sendRawMonitor(std::string line);
    // How the write of a composed line ended, read by `rawWriteOutcome`: a write that failed
    // may have gone out.
    Future<RawWriteOutcome> rawWriteEnding(Future<void> written);
    Future<RawWriteOutcome> rawWriteRefused(APIError reason);
    // ISUPPORT: MONITOR tokens, and a new case mapping re-keys nothing: lookups start over.
    void configureMonitor(const model::IRCMessage& message, bool caseMappingChanged);

    enum class WhoRouting { unhandled, consumed, shown };
    // What the PRIVMSG and NOTICE handler must know of a message rebuilt from a batch.
    struct AssembledBatch {
        bool own = false;
        bool addressedToOwn = false;
    };

    void scheduleWhoRefresh();
    // False when a report destroyed the client.
    [[nodiscard]] bool resetWhoRefresh();
    WhoRouting receiveWho(const model::IRCMessage& message, std::int64_t g);
    WhoRouting whoReply(const model::IRCMessage& message, std::int64_t g);
    WhoRouting whoEnded(const model::IRCMessage& message);
    WhoRouting whoRefused(const model::IRCMessage& message);
    WhoRouting whoChannelMissing(const model::IRCMessage& message);
    // Writes the typed WHO whose turn came; a failed write ends the connection.
    void writeManualWho(IRCWhoRefresh::ManualSend send);
    std::optional<platform::MonoTime> backgroundWhoTurn(platform::MonoTime now, std::optional<platform::MonoTime> wake);
    std::optional<platform::MonoTime> profileWhoTurn(platform::MonoTime now, std::optional<platform::MonoTime> wake,
                                                     const std::shared_ptr<IRCProfileLookup>& lookup);
    // A membership left "joined"; its refresh in flight is given up.
    void membershipLeftWho(const IRCChannelMembership& membership);
    // The dispatcher's multiline step: false when the line's handling ends here. A completed
    // batch gives the message that replaces the line, and sets `assembledBatch`.
    bool reassembleMultiline(const model::IRCMessage& line, const std::optional<std::string>& label,
                             std::optional<model::IRCMessage>& assembled, std::int64_t g);

    IRCWhoRefresh who;
    ircext::IRCMultilineReceiver multilineReceiver;
    std::optional<AssembledBatch> assembledBatch;

    // The server refused the nickname during registration; retried with the same one.
    struct NicknameUnavailable {};
    // The server left a registration step unanswered before SASL began; the sentence names
    // the step and is reported as it is, since nothing in it concerns the credentials.
    struct RegistrationUnanswered {
        std::string sentence;
    };
    using ConnectionError = std::variant<APIError, NicknameUnavailable, RegistrationUnanswered>;

    // Connection life.
    void openTransport(std::int64_t g);
    void connectCompleted(std::int64_t g);
    void registrationTimedOut(std::int64_t g);
    void sendRegistrationIdentity(std::int64_t g);
    // A line whose failed write ends the connection.
    void writeWatched(std::string line, std::int64_t g, Lane lane = Lane::immediate);
    void scheduleHeartbeat(std::int64_t g);
    void heartbeatTick(std::int64_t g);

    // Endings.
    void connectionFailed(const ConnectionError& error, std::int64_t g);
    void terminalError(const std::string& text);
    // A terminal error because an event could not be stored: reported as such, so that the
    // owner can start the network again once its storage writes.
    void storageFailed(const std::string& text);
    void cancelTimers();
    void closeChannel();
    void forgetIdentRegistration();

    // ---- The inbound dispatcher (IRCDispatcher*.cpp) ----
    // Handlers return nothing; every report they make is followed by a check that the
    // client still exists and is on the same connection, and the line's handling ends
    // when it is not.
    void received(std::string line, std::int64_t g);
    // Strict transport security: true when the connection is being moved to TLS and the
    // line must go no further.
    Result<bool> observeSTS(const model::IRCMessage& message);

    // Account registration (IRCClientAccountRegistration.cpp); the reply step gives true when
    // it consumed the line.
    Future<RawWriteOutcome> registerAccount(const std::string& line);
    bool receiveAccountRegistration(const model::IRCMessage& message);
    bool negotiate(const model::IRCMessage& message, std::int64_t g);
    void capabilitiesRemoved(const std::set<std::string>& removed, std::int64_t g);
    void route(const model::IRCMessage& message, std::int64_t g);
    void command(const model::IRCMessage& message, std::int64_t g);
    void welcome(const model::IRCMessage& message, std::int64_t g);
    // A refused nickname (432, 433, 436, 437 without a channel): before the welcome it
    // fails the registration, after it only the nickname change.
    void nicknameRefused(const model::IRCMessage& message, std::int64_t g);
    void registrationRefused(const model::IRCMessage& message);
    void serverClosed(const model::IRCMessage& message, std::int64_t g);

    // Runs an operation of the client that may report; false when the line must go no
    // further.
    template <class F>
    bool reported(std::int64_t g, F&& operation) {
        return survives(std::forward<F>(operation)) && current(g);
    }
    // Every text reported upward loses the configuration's secrets and those learned here.
    std::string redacted(std::string_view text) const;
    // The keys, channel passwords and account-registration passwords this connection knows.
    std::vector<std::string> connectionSecrets() const;
    platform::WallTime lineTime(const model::IRCMessage& message) const;
    bool isUs(std::string_view name) const { return sameName(name, currentNick); }
    std::vector<std::shared_ptr<IRCChannelMembership>> liveMemberships() const;
    // The live memberships whose roster holds the nickname or is still collecting NAMES
    // (where any event counts), in membership order: the rosters a user-wide line about
    // the nickname changes. A copy, as `liveMemberships`.
    std::vector<std::shared_ptr<IRCChannelMembership>> nicknameMemberships(std::string_view nickname) const;
    IRCChannelMembership* joinedMembership(std::string_view channel);
    // A user's line about a joined channel that its first parameter names, with at least one
    // parameter after it; none for a short line, a line from no user or another channel.
    struct UserChannelLine {
        std::string sender;
        std::shared_ptr<IRCChannelMembership> channel;
    };
    std::optional<UserChannelLine> userChannelLine(const model::IRCMessage& message);
    bool rosterChanged(std::int64_t g, IRCChannelMembership& membership);

    // Messages, notices, CTCP, invitations, typing (IRCDispatcherMessages.cpp).
    bool statusLine(const model::IRCMessage& message, std::int64_t g);
    void messageLine(const model::IRCMessage& message, std::int64_t g);
    void ctcpRequest(const model::IRCMessage& message, const std::string& sender, std::int64_t g);
    void ctcpReply(const model::IRCMessage& message, const std::string& sender,
                   const std::optional<model::IRCMessageReference>& reference, std::int64_t g);
    std::optional<std::string> ctcpReplyDescription(const model::CTCP::Request& reply, std::string_view sender);
    std::optional<model::IRCMessageReference> messageReference(const model::IRCMessage& message) const;
    std::string typingTarget(std::string_view target);
    void invitation(const model::IRCMessage& message, std::int64_t g);
    void tagMessage(const model::IRCMessage& message, std::int64_t g);
    void undeliverable(const model::IRCMessage& message, std::int64_t g);
    // A server's refusal of a message to `target`: the stored device message it answers, when
    // the echo table can tell which, is refused.
    void messageRefused(const model::IRCMessage& message, const std::string& target, std::int64_t g);
    // Reports the row the echo table found refused; false when the line goes no further.
    bool reportRefusal(const model::OutgoingMessageEchoes::Pending& row, std::int64_t g);

    // Channels, members and nicknames (IRCDispatcherMembership.cpp).
    // An activity line as reported: its text with the secrets hidden, its time and kind.
    // One QUIT or NICK reports the same line in every channel, made once.
    struct ActivityLine {
        std::string text;
        std::string time;
        std::string kind;
    };
    ActivityLine activityLine(const model::IRCMessage& message, const std::string& text) const;
    bool activity(const model::IRCMessage& message, IRCChannelMembership& membership, const std::string& sender,
                  const std::string& text, std::int64_t g);
    bool activity(const ActivityLine& line, IRCChannelMembership& membership, const std::string& sender,
                  std::int64_t g);
    // Walks the memberships of a line about every channel of a nickname (IRCMembershipWalk).
    void walkMemberships(std::shared_ptr<IRCMembershipWalk> walk);
    // The rest of the line being delivered, handed to the transport when the line returns.
    IRCTransport::LineRest unfinishedLine;
    void joinLine(const model::IRCMessage& message, std::int64_t g);
    void memberMetadata(const model::IRCMessage& message, std::int64_t g);
    void namesLine(const model::IRCMessage& message, std::int64_t g);
    void quitLine(const model::IRCMessage& message, std::int64_t g);
    void killLine(const model::IRCMessage& message, std::int64_t g);
    void nickLine(const model::IRCMessage& message, std::int64_t g);
    // After every channel of the NICK line: profiles, our own name, the partner's conversation.
    void nicknameChanged(const std::string& sender, const std::string& nickname, std::int64_t g);
    void kickLine(const model::IRCMessage& message, std::int64_t g);
    void partLine(const model::IRCMessage& message, std::int64_t g);
    void channelRefusal(const model::IRCMessage& message, std::int64_t g);

    // Topics, modes and the management view (IRCDispatcherChannelState.cpp).
    void topicReply(const model::IRCMessage& message, std::int64_t g);
    void topicLine(const model::IRCMessage& message, std::int64_t g);
    void modeLine(const model::IRCMessage& message, std::int64_t g);
    void channelModeReply(const model::IRCMessage& message, std::int64_t g);
    // Whether the line is the creation time (329) of a channel we are in: it only completes the
    // channel's mode reply.
    bool joinedChannelCreationTime(const model::IRCMessage& message);
    bool topicChanged(std::int64_t g, IRCChannelMembership& membership);
    // Reports the membership's management view; false when the report destroyed the client.
    [[nodiscard]] bool managementChanged(IRCChannelMembership& membership);

    // ISUPPORT (IRCDispatcherISupport.cpp).
    void serverSupport(const model::IRCMessage& message, std::int64_t g);

    // CTCP probes and the nickname change (IRCClientCTCP.cpp, IRCClientNickname.cpp).
    // Connection start, failure and stop: probes are forgotten, a waiting change fails.
    void resetUserRequests();

    IRCCTCPPings ctcpPings;
    // Made on first use; kept for the client's life.
    ircext::WhoisLookup& whoisLookup();
    std::unique_ptr<ircext::WhoisLookup> whoisTracker;

    // Pending message actions are answered and forgotten (IRCClientInteractions.cpp).
    void clearInteractions();
    // A REDACT or TAGMSG: true when it was read as a message action (reported or dropped).
    bool receiveInteraction(const model::IRCMessage& message);
    // A labelled FAIL or error numeric ends the action it answers; the line goes on.
    void refuseLabelledInteraction(const model::IRCMessage& message);

    // Runs an operation of the client that may report; false when a report destroyed the
    // client, in which case the caller returns at once without touching any member.
    template <class F>
    bool survives(F&& operation) {
        std::weak_ptr<const bool> token = life;
        operation();
        return !token.expired();
    }
    friend class IRCClientReports;
    using Description = IRCClientReports::Description;
    bool current(std::int64_t g) const { return isEnabled && currentGeneration == g; }
    // False when the report destroyed the client.
    [[nodiscard]] bool reportStatus(ConnectionStatus status, const std::optional<std::string>& error,
                                    ErrorSource source = ErrorSource::connection);
    void nextGeneration();

    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);

    model::NetworkConfiguration config;
    std::optional<model::NetworkConfiguration> savedConnectionSettings;
    platform::Loop& loop;
    std::shared_ptr<TLSClientContext> tlsContext;
    std::optional<std::string> hostedIRCIdent;
    IRCClientReports reports;
    IRCAccountRegistrationWait accountRegistration{loop};
    IRCPendingInteractions pendingInteractions{loop};
    IRCNicknameChange nicknameChange{loop, [this](const std::string& text) {
        (void)reportStatus(ConnectionStatus::connected, text);
    }};

    IRCSTSSession sts;
    std::shared_ptr<IdentConnections> identConnections;
    std::optional<platform::UUID> identRegistration;  // the open socket's entry

    std::string username;  // the USER line's user name on this attempt
    bool useTLS = false;
    int port = 0;
    bool registrationIdentitySent = false;
    std::set<std::string> accountRegistrationSecrets;
    // New passwords the user set through services on this connection: a services bot may
    // quote one back when it confirms the change.
    std::set<std::string> typedSecrets;
    std::set<std::string> joinSecrets;
    // Where the server forwarded this connection's joins, each left once.
    IRCJoinForwards joinForwards;
    IRCServerJoins serverJoins;  // the channels the server joined us to unasked
    std::set<std::string> deniedClientTags;
    std::optional<std::string> serverName;  // the welcome's source

    IRCTransport::Opener transportOpener;
    std::unique_ptr<IRCTransport> transport;  // the current attempt's connection
    bool channelOpen = false;                 // the transport has connected
    platform::TaskHandle retry;
    platform::TaskHandle registrationTimeout;
    platform::TaskHandle heartbeat;

    bool isEnabled = true;
    std::int64_t currentGeneration = 0;
    std::int64_t failedAttempts = 0;
    bool isRegistered = false;
    IRCRegistration negotiation;
    model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    bool awaitingPong = false;
    std::string currentNick;
    // Automatic CTCP replies; kept for the client's life so reconnecting does not reset it.
    model::CTCP::RateLimit ctcpLimit;

    // ---- Channel memberships (IRCClientChannels.cpp) ----
    // Operations that report return false when a report destroyed the client; the caller
    // then returns at once.
    void registrationCompleted(std::int64_t g);
    [[nodiscard]] bool joinSavedChannels();
    [[nodiscard]] bool joinMembership(const std::shared_ptr<IRCChannelMembership>& membership);
    [[nodiscard]] bool beginChannelView(IRCChannelMembership& membership);
    [[nodiscard]] bool update(IRCChannelMembership& membership, MembershipStatus status,
                              const std::optional<std::string>& error = std::nullopt,
                              const std::optional<channels::ChannelJoinFailure>& failure = std::nullopt);
    [[nodiscard]] bool leaveMembership(const std::shared_ptr<IRCChannelMembership>& membership);
    [[nodiscard]] bool finishedPart(std::shared_ptr<IRCChannelMembership> membership);
    // Arms the closing deadline of a retired membership whose PART is on its way.
    void awaitClosingPart(const std::shared_ptr<IRCChannelMembership>& membership);
    [[nodiscard]] bool resetMemberships();
    // Connection start, failure and stop: memberships, echoes, own identity and connect
    // commands go back to their disconnected state, and the messages written that the server
    // never showed it had are reported.
    [[nodiscard]] bool resetConnectionWork();
    bool persistChannelKey(IRCChannelMembership& membership, const std::optional<std::string>& replacement);
    // The channel action in flight and the last one whose outcome is uncertain; at most one
    // of them is set.
    struct ChannelChange {
        std::uint64_t id = 0;
        std::string conversationId;
        std::string name;
        channels::ChannelManagementOperation operation;
        Promise<void> promise;
        platform::TaskHandle timeout;
    };
    std::optional<ChannelChange> channelChange;
    std::optional<ChannelChange> unresolvedChannelChange;
    // Made on first use; kept for the client's life (emptied by every reset).
    channels::ChannelBans& bans();
    std::unique_ptr<channels::ChannelBans> accessLists;
    std::shared_ptr<channels::ChannelDirectory> directory;
    // The dispatcher's list steps: the directory, then the access lists; true consumes.
    bool receiveChannelLists(const model::IRCMessage& message);
    // A typed MODE list query or LIST claims its tracker before it is written.
    Status claimTypedListQuery(std::string_view line);
    void invalidateAccessLists(const IRCChannelMembership& membership, std::string_view modes);
    std::uint64_t channelChangeCount = 0;
    // TOPICLEN and KEYLEN of ISUPPORT: the server cuts longer texts to these.
    std::optional<std::size_t> serverTopicLength;
    std::optional<std::size_t> serverKeyLength;
    Future<void> startChannelChange(const model::ChannelManagementRequest& request);
    bool receiveChannelChange(const model::IRCMessage& message);
    void finishChannelChange(Status result, bool uncertain);
    void failChannelChange(const APIError& error);
    // The after-line step: the line may be the echo that confirms the tracked action.
    void confirmChannelChange(const model::IRCMessage& message);
    bool confirmsChannelChange(const ChannelChange& change, const model::IRCMessage& message) const;
    // A MODE echo that hides the key we set shows "*": the action's key is the real one.
    void revealEchoedKey(const model::IRCMessage& message, std::vector<channels::IRCMemberFeatures::Change>& changes) const;
    void channelChangesReset(const std::string& sentence);
    void membershipLeftChannelChange(const IRCChannelMembership& membership);
    void readServerLengths(const model::IRCMessage& message);
    bool hasChannel() const { return transport && channelOpen; }
    bool connectionUsable() const { return isEnabled && isRegistered && hasChannel(); }

    // Every membership and the indexes that find one; operations hold the ones they work
    // on by shared pointer, timers hold them weakly.
    IRCChannelMemberships channelMemberships;
    // The partners followed, MONITOR, WHO lookups and the roster records profiles read.
    IRCProfiles userProfiles{channelMemberships};
    // The saved channels that were given a key: their keys are searched for in a line's
    // text. May name channels whose key is gone again.
    std::vector<std::size_t> keyedSavedChannels;
    // Updated by the ISUPPORT step of the dispatcher; a new connection starts from defaults.
    channels::IRCMemberFeatures memberFeatures;

    // ---- Own messages and own identity (IRCClientMessages.cpp) ----
    void observeOwnIdentity(const model::IRCMessage& message);
    void rosterAccountsAndBots(const model::IRCMessage& message);
    bool capability(std::string_view name) const;

    model::OutgoingMessageEchoes echoes;
    // When a line last went out that may draw an unlabelled refusal about a nickname (a lookup,
    // a CTCP reply, a private typing notice, a kick or an invitation) which the echo table
    // holds no line for.
    std::optional<platform::MonoTime> nicknameLineWritten;
    // Writes a line now, on the open connection, past the pacer: `writeNow` as the echo table
    // places it itself, `writeMarked` noting a line a refusal about a nickname may answer.
    Future<void> writeNow(std::string line);
    Future<void> writeMarked(std::string line);
    // `write`, with `released` run right before the line goes out: what records a written
    // line's place among the others runs in the wire's order, not the queue's.
    Future<void> writeReleased(std::string line, Lane lane, std::function<void()> released);
    // A device's message whose turn came: its echo row is added (its wait for an answer starts
    // now, and its place in the order is the wire's), and it is written.
    void releaseMessage(std::string line, const std::optional<std::string>& scope,
                        std::optional<std::int64_t> localMessageId, Promise<MessageWriteOutcome> promise);
    // Every line written on the connection goes out through it.
    IRCWritePacer pacer{loop};
    // A refusal about a nickname may still answer such a line.
    bool nicknameLineMayBeAnswered() const;
    // The written device lines the server has not yet shown it had, echoed or not.
    IRCLinesInFlight linesInFlight;
    std::optional<model::IRCUserIdentity> ownUser;

    // ---- Connect commands (IRCConnectCommands.cpp) ----
    struct ConnectEcho {
        platform::UUID id;
        std::string target;
        std::string text;
        platform::MonoTime deadline;
    };
    void startConnectCommands(std::int64_t g);
    void runConnectCommand(std::size_t index, std::vector<std::string> commands, std::int64_t g);
    void resetConnectCommands();

    platform::TaskHandle connectCommandTimer;
    bool connectCommandsStarted = false;
    bool motdFinished = false;
    std::deque<ConnectEcho> connectEchoes;

    // ---- Multiline batches (IRCClientMultiline.cpp) ----
    // One draft/multiline batch at a time, tracked by `IRCMultilineSender` until it ends.
    enum class Pacing : bool { none, paced };

    // Our own "nick!user@host" as the server will show it, when all of it is known.
    std::optional<std::string> multilineSourcePrefix() const;
    // Writes the text to the target as one batch. With a scope and row id and echo-message,
    // the future waits for the echo that ties the batch to the stored row. Refusals of the
    // plan come before anything is written, as `notWritten`.
    Future<MessageWriteOutcome> writeMultiline(std::string_view text, const std::string& target,
                                const std::optional<model::MessageReplyTarget>& reply,
                                const std::optional<std::string>& scope, std::optional<std::int64_t> localMessageId,
                                Pacing pacing);
    // Ends the pending batch, if any, with the outcome; any but `written` withdraws its echo row.
    void finishMultiline(MessageWriteOutcome outcome) { multilineSender.finish(outcome); }
    struct MultilineWrite;
    ircext::IRCMultilinePlan::Request multilineRequest(std::string_view text, std::string_view target,
                                                       const std::optional<model::MessageReplyTarget>& reply,
                                                       const ircext::IRCMultilineLimits& limits) const;
    void writeMultilineLine(std::shared_ptr<MultilineWrite> batch, std::size_t index);
    // Whether every line of the batch went out; the step that broke off says no.
    enum class Written : bool { no, yes };
    void multilineWritten(const MultilineWrite& batch, Written written);

    IRCMultilineSender multilineSender{loop, echoes};
};

}  // namespace velkin::irc
