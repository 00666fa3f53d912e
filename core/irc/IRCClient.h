#pragma once
// The bouncer's connection to one IRC network.
//
// One client per enabled network, owned by the service's network record and confined to
// the service's loop. It opens one TCP or TLS connection at a time, negotiates capabilities
// and SASL, registers, keeps the link alive with PING, and after a failure reconnects with
// a growing delay (1, 2, 4, 8, 16, then 30 seconds) until it registers or is stopped. A
// refusal that cannot succeed on retry (bad credentials, a refused registration) stops it
// for good; so does `stop()`. A stopped client is never connected again: the service
// builds a new one.
//
// Connections are numbered by `generation`. Every event, timer and write completion carries
// the generation it was made for and does nothing once that is stale or the client is
// stopped, so late events of an old connection never touch the new one.
//
// Report callbacks run synchronously on the loop and may stop or even destroy the client;
// after each one the client checks that it still exists and is still on the same
// connection before it goes on.
//
// The inbound dispatcher (`received`) lives in IRCDispatcher.cpp.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channels/ChannelJoinFailure.h"
#include "core/channels/ChannelTopicState.h"
#include "core/channels/IRCMemberFeatures.h"
#include "core/irc/IRCCaseMapping.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCMessage.h"
#include "core/irc/IRCRegistration.h"
#include "core/model/APIError.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/MessageReply.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/OutgoingMessageEchoes.h"
#include "core/platform/Crypto.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCTransport;
class TLSClientContext;

class IRCClient {
public:
    static constexpr platform::Duration connectTimeout = std::chrono::seconds(15);
    static constexpr platform::Duration registrationTimeLimit = std::chrono::seconds(30);
    static constexpr platform::Duration heartbeatInterval = std::chrono::seconds(60);
    // How long `stop()` lets its QUIT go out before the socket closes regardless.
    static constexpr platform::Duration quitDeadline = std::chrono::seconds(2);

    // The service's report callbacks; every one must be set.
    struct Callbacks {
        // status: "connecting", "reconnecting", "connected" or "error"; an optional sentence
        // (secrets of the configuration are still in it: the service redacts those); the
        // current nickname.
        std::function<void(const std::string& status, const std::optional<std::string>& error,
                           const std::string& nick)>
            onStatus;
        // The connection's case mapping at the welcome; an error stops the client.
        std::function<Status(IRCCaseMapping mapping)> onCaseMapping;
        // Whether typing notifications may be sent now.
        std::function<void(bool allowed)> onTypingSupportChanged;
        // The enabled capabilities changed.
        std::function<void()> onInteractionSupportChanged;

        // ---- Channel memberships, own messages and connect commands ----
        // These default to doing nothing (and accepting), so that a client built only for
        // its connection life needs none of them; the service sets every one.
        // A membership's status changed: conversation id, "left", "joining", "joined" or
        // "error", the sentence (channel keys already redacted), the current topic.
        std::function<void(const std::string& id, const std::string& status, const std::optional<std::string>& error,
                           const std::optional<channels::ChannelTopic>& topic)>
            onChannel = [](auto&&...) {};
        // The join failure shown beside a channel; none clears it.
        std::function<void(const std::string& id, const std::optional<channels::ChannelJoinFailure>& failure)>
            onJoinFailure = [](auto&&...) {};
        // A channel's member roster changed.
        std::function<void(const std::string& id)> onMembersChanged = [](auto&&...) {};
        // The server confirmed our own JOIN; an error stops the client.
        std::function<Status(const std::string& channel)> onOwnJoin = [](auto&&...) { return Status{}; };
        // A channel key to remember for reconnecting changed (none: no key); an error stops
        // the client.
        std::function<Status(const std::string& id, const std::optional<std::string>& key)> onChannelKeyChanged =
            [](auto&&...) { return Status{}; };
        // The server's identity of an own message: stored row id, its conversation, the
        // echo's reference; an error stops the client.
        std::function<Status(std::int64_t messageId, const std::string& scope,
                             const model::IRCMessageReference& reference)>
            onOutgoingIdentity = [](auto&&...) { return Status{}; };
        // Carries out one saved connect command; may be left empty, which makes connecting
        // with connect commands a terminal error. The future settles on the client's loop.
        std::function<Future<void>(const std::string& command, IRCClient& client)> onConnectCommand;
    };

    // `config` is validated, with blank identity fields filled from the defaults. `tls` is
    // needed only when the connection uses TLS. No network work happens until `connect()`.
    IRCClient(model::NetworkConfiguration config, platform::Loop& loop, std::shared_ptr<TLSClientContext> tls,
              std::optional<std::string> hostedIRCIdent, Callbacks callbacks);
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

    // Writes one line (CR LF is added) on the current connection; fails with 503 when there
    // is none. The line is not checked: callers compose and validate it.
    Future<void> write(std::string line);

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
    IRCCaseMapping caseMapping() const { return mapping; }
    bool transportTLS() const { return useTLS; }
    int transportPort() const { return port; }
    const std::string& connectionUsername() const { return username; }
    const std::optional<std::string>& registeredServer() const { return serverName; }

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
    // The one enabled, live membership whose JOIN was sent on this connection, or none.
    IRCChannelMembership* pendingJoin(std::string_view channel);
    // `membership` of a message target, also through STATUSMSG prefixes.
    IRCChannelMembership* messageMembership(std::string_view target);
    IRCChannelMembership* membershipWithID(std::string_view id);
    const std::vector<std::shared_ptr<IRCChannelMembership>>& memberships() const { return channelMemberships; }

    // Entry points of the inbound dispatcher, each for the current connection's lines.
    // Own JOIN (sender is our nickname): confirms the membership's join.
    void ownJoin(const IRCMessage& message);
    // Own PART: answers our PART or records that the server ended the membership. Call
    // after the activity line was recorded.
    void ownPart(const IRCMessage& message);
    // KICK of our nickname from a "joined" membership. Call after the activity line.
    void kicked(const IRCMessage& message);
    // A join refusal numeric from the server, addressed to us, for a JOIN of this
    // connection; true when consumed.
    bool receiveJoinFailure(const IRCMessage& message);
    // A join-failure numeric `receiveJoinFailure` left: answers a PART (442) or ends the
    // membership it names; true when consumed.
    bool channelFailureNumeric(const IRCMessage& message);
    // After every 005 line: re-checks aliases under the possibly new case mapping.
    void recheckAliases(bool caseMappingChanged);
    // After a mode list was applied to the membership's mode state; false when the client
    // was stopped because the key could not be saved.
    bool rememberChannelKey(IRCChannelMembership& membership, const std::vector<channels::IRCMemberFeatures::Change>& changes,
                            bool initialComplete);

    // ---- Own messages and own identity (IRCClientMessages.cpp) ----
    // The checks a device message passes before it is stored.
    Status validateMessage(std::string_view text, std::string_view target,
                           const std::optional<model::MessageReplyTarget>& reply, bool multiline) const;
    // Sends a stored device message. Succeeds when the line was written; the client never
    // writes it again.
    Future<void> sendMessage(std::string_view text, const std::string& conversationId,
                             const std::optional<std::string>& nickname,
                             const std::optional<model::MessageReplyTarget>& reply, std::int64_t localMessageId,
                             bool multiline, bool paced);
    // Writes one composed line, waiting for its echo when a scope and row id are given and
    // the server echoes own messages.
    Future<void> writeMessage(std::string line, const std::optional<std::string>& scope,
                              std::optional<std::int64_t> localMessageId);
    // Whether "+reply" may be sent.
    bool replyTagsSupported() const { return clientTagAllowed("reply"); }

    // Entry points of the inbound dispatcher.
    // An own PRIVMSG (plain or ACTION): true when it was an echo of ours and must not be
    // reported as a message.
    bool receiveOwnEcho(const IRCMessage& message, const std::optional<model::IRCMessageReference>& reference);
    // Every line of the connection before any handler consumes it.
    void observeMessageIdentity(const IRCMessage& message);
    // A BATCH line while "batch" is enabled.
    void receiveBatch(const IRCMessage& message) { echoes.receiveBatch(message); }
    // An echo-related capability was removed.
    void echoCapabilityLost() { echoes.capabilityLost(); }
    void updateOwnIdentity(const std::optional<IRCUserIdentity>& identity);
    // The sender of an incoming line as reported with messages.
    IRCUserIdentity userIdentity(const IRCMessage& message, std::string_view nickname) const;

    const std::optional<IRCUserIdentity>& ownIdentity() const { return ownUser; }
    const model::OutgoingMessageEchoes& outgoingEchoes() const { return echoes; }

    // ---- Connect commands (IRCConnectCommands.cpp) ----
    static constexpr platform::Duration connectCommandSpacing = std::chrono::seconds(1);
    static constexpr platform::Duration connectEchoWait = std::chrono::seconds(30);

    // Entry points of the inbound dispatcher.
    // A 376 or 422 from the server to our nickname; true when it was one.
    bool messageOfTheDayEnded(const IRCMessage& message, std::int64_t g);
    // Whether an own message echo was written by a connect command; true consumes it.
    bool consumeConnectEcho(std::string_view target, std::string_view text);

private:
    // The server refused the nickname during registration; retried with the same one.
    struct NicknameUnavailable {};
    using ConnectionError = std::variant<APIError, NicknameUnavailable>;

    // Connection life.
    void openTransport(std::int64_t g);
    void connectCompleted(std::int64_t g);
    void registrationTimedOut(std::int64_t g);
    void sendRegistrationIdentity(std::int64_t g);
    void writeWatched(std::string line, std::int64_t g);
    void scheduleHeartbeat(std::int64_t g);
    void heartbeatTick(std::int64_t g);

    // Endings.
    void connectionFailed(const ConnectionError& error, std::int64_t g);
    void terminalError(const std::string& text);
    void cancelTimers();
    void closeChannel();

    // The dispatcher (IRCDispatcher.cpp).
    void received(std::string line, std::int64_t g);
    bool negotiate(const IRCMessage& message, std::int64_t g);
    void dispatch(const IRCMessage& message, std::int64_t g);
    void welcome(const IRCMessage& message, std::int64_t g);
    void nicknameRefused(std::int64_t g);
    void registrationRefused(const IRCMessage& message);
    void serverClosed(const IRCMessage& message, std::int64_t g);
    bool routeToChannelsAndEchoes(const IRCMessage& message, std::int64_t g);

    // Runs a report callback; false when the callback destroyed the client, in which case
    // the caller returns at once without touching any member.
    template <class F>
    bool survives(F&& report) {
        std::weak_ptr<const bool> token = life;
        report();
        return !token.expired();
    }
    bool current(std::int64_t g) const { return isEnabled && currentGeneration == g; }
    void reportStatus(const std::string& status, const std::optional<std::string>& error);
    void nextGeneration();

    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);

    model::NetworkConfiguration config;
    std::optional<model::NetworkConfiguration> savedConnectionSettings;
    platform::Loop& loop;
    std::shared_ptr<TLSClientContext> tlsContext;
    std::optional<std::string> hostedIRCIdent;
    Callbacks callbacks;

    std::string username;  // the USER line's user name on this attempt
    bool useTLS = false;
    int port = 0;
    bool registrationIdentitySent = false;
    std::set<std::string> accountRegistrationSecrets;
    std::set<std::string> joinSecrets;
    std::set<std::string> deniedClientTags;
    std::optional<std::string> serverName;  // the welcome's source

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
    IRCCaseMapping mapping = IRCCaseMapping::rfc1459;
    bool awaitingPong = false;
    std::string currentNick;

    // ---- Channel memberships (IRCClientChannels.cpp) ----
    // Operations that report return false when a report destroyed the client; the caller
    // then returns at once.
    void registrationCompleted(std::int64_t g);
    [[nodiscard]] bool joinSavedChannels();
    [[nodiscard]] bool joinMembership(const std::shared_ptr<IRCChannelMembership>& membership);
    [[nodiscard]] bool beginChannelView(IRCChannelMembership& membership);
    [[nodiscard]] bool update(IRCChannelMembership& membership, const std::string& status,
                              const std::optional<std::string>& error = std::nullopt,
                              const std::optional<channels::ChannelJoinFailure>& failure = std::nullopt);
    [[nodiscard]] bool leaveMembership(const std::shared_ptr<IRCChannelMembership>& membership);
    [[nodiscard]] bool finishedPart(std::shared_ptr<IRCChannelMembership> membership);
    [[nodiscard]] bool resetMemberships();
    // Connection start, failure and stop: memberships, echoes, own identity and connect
    // commands go back to their disconnected state.
    [[nodiscard]] bool resetConnectionWork();
    bool persistChannelKey(IRCChannelMembership& membership, const std::optional<std::string>& replacement);
    void removeMembership(const IRCChannelMembership& membership);
    std::shared_ptr<IRCChannelMembership> sharedMembership(const IRCChannelMembership* membership) const;
    bool hasChannel() const { return transport && channelOpen; }
    bool connectionUsable() const { return isEnabled && isRegistered && hasChannel(); }

    // Shared so that an operation keeps the membership it works on while a report it makes
    // lets the service close that membership; timers hold them weakly.
    std::vector<std::shared_ptr<IRCChannelMembership>> channelMemberships;
    // Updated by the ISUPPORT step of the dispatcher; a new connection starts from defaults.
    channels::IRCMemberFeatures memberFeatures;

    // ---- Own messages and own identity (IRCClientMessages.cpp) ----
    void observeOwnIdentity(const IRCMessage& message);
    void rosterAccountsAndBots(const IRCMessage& message);
    bool capability(std::string_view name) const;

    model::OutgoingMessageEchoes echoes;
    std::optional<IRCUserIdentity> ownUser;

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
};

}  // namespace velkin::irc
