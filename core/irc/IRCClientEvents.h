#pragma once
// What an IRC client reports to its owner: one virtual function per event, each taking the
// event as a record with named fields.
//
// Every report runs synchronously on the loop inside the client operation that produced
// it and may stop or even destroy the client; the client keeps its events alive until the
// report returns and checks that it still exists before it goes on. Reports returning a
// `Status` or `Result` fail only when the event could not be stored; the client then stops
// for good with the sentence of the step that reported it.
//
// Every function has a default that does nothing (and answers false, none or success), so
// an implementation overrides only what it handles; the service overrides them all.
//
// Times are `timestamp` texts. Texts reaching the owner have the secrets the client learned
// removed (and, for message texts, the configuration's secrets too); errors of `status`
// still hold configuration secrets: the owner redacts those.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/ChannelJoinFailure.h"
#include "core/channels/ChannelManagement.h"
#include "core/channels/ChannelTopicState.h"
#include "core/irc/InteractionEffect.h"
#include "core/irc/MessageWriteOutcome.h"
#include "core/ircext/TypingStatus.h"
#include "core/model/CTCP.h"
#include "core/model/ChatMessage.h"
#include "core/model/ConnectionStates.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/model/IRCMessageInteraction.h"
#include "core/model/IRCMessageReference.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"

namespace velkin::irc {

class IRCClient;

// Whether a line mentions the own nickname or a highlight word the client knows.
enum class Mention : bool { no, yes };
// Whether a line is one of our own (an echo, or a line of our nickname) or a peer's.
enum class Origin : bool { peer, own };

// What stopped a client that reports "error": the connection itself (a refusal, a failure
// that must not be retried), or an event of it that could not be stored.
enum class ErrorSource : bool { connection, storage };

// The connection is connecting, reconnecting, connected or failed (never idle); an optional
// sentence; the current nickname; with "error", what stopped it.
struct StatusChange {
    model::ConnectionStatus status = model::ConnectionStatus::connecting;
    std::optional<std::string> error;
    std::string nick;
    ErrorSource source = ErrorSource::connection;
};

// A membership's status or topic changed.
struct MembershipChange {
    std::string conversationId;
    model::MembershipStatus status = model::MembershipStatus::left;
    std::optional<std::string> error;
    std::optional<channels::ChannelTopic> topic;
};

// A join failure was recorded, or cleared with none.
struct JoinFailureChange {
    std::string conversationId;
    std::optional<channels::ChannelJoinFailure> failure;
};

// An INVITE addressed to us.
struct ReceivedInvitation {
    std::string channel;
    model::IRCUserIdentity inviter;
};

// A PRIVMSG or NOTICE in a joined channel.
struct ChannelLine {
    std::string conversationId;
    model::IRCUserIdentity sender;
    std::string text;
    std::string time;
    Mention mention = Mention::no;
    Origin origin = Origin::peer;
    model::MessageKind kind = model::MessageKind::plain;  // plain or notice
    std::optional<model::IRCMessageReference> reference;
};

// A private message (plain or ACTION) for us.
struct DirectLine {
    model::IRCUserIdentity sender;
    std::string text;
    std::string time;
    Mention mention = Mention::no;
    std::optional<model::IRCMessageReference> reference;
};

// A private notice for us, our own notice to a nickname, or a CTCP reply's description.
struct PrivateNotice {
    model::IRCUserIdentity sender;
    std::string text;
    std::string time;
    Mention mention = Mention::no;
    Origin origin = Origin::peer;
    std::optional<model::IRCMessageReference> reference;
};

// A line for the network's status conversation.
struct ServerLine {
    std::string sender;
    std::string text;
    std::string time;
    model::MessageKind kind = model::MessageKind::plain;  // plain or notice
};

// A channel activity line.
struct ChannelActivity {
    std::string conversationId;
    std::string sender;
    std::string text;
    std::string time;
    std::string activity;  // the IRC command in lower case
};

// A CTCP request for us within the rate limit.
struct CTCPQuery {
    model::IRCUserIdentity sender;
    model::CTCP::Request request;
};

// An edit, reaction or deletion arrived.
struct ReceivedInteraction {
    std::string target;
    model::IRCUserIdentity sender;
    model::IRCMessageInteraction interaction;
    std::string time;
    std::optional<std::string> eventId;
};

// The server's echo of an own message carried its identity.
struct OutgoingIdentity {
    std::int64_t localMessageId = 0;
    std::string scope;
    model::IRCMessageReference reference;
};

// The server refused an own stored message after it was written (or, echoed after all, did not).
struct RefusedMessage {
    std::int64_t localMessageId = 0;
    std::string scope;
};

// Another user changed nickname.
struct PeerNickname {
    std::string previous;
    std::string replacement;
};

// The server could not deliver to a nickname.
struct DirectError {
    std::string nickname;
    std::string text;
};

// A "+typing" tag from another user.
struct PeerTyping {
    std::string target;
    model::IRCUserIdentity sender;
    ircext::TypingStatus status = ircext::TypingStatus::done;
};

// A user stopped typing implicitly; no target means every conversation.
struct TypingCleared {
    std::optional<std::string> target;
    std::string nickname;
};

// The management view of a channel may have changed.
struct ManagementChange {
    std::string conversationId;
    channels::ChannelManagement management;
};

// A channel key to remember for reconnecting changed.
struct ChannelKeyChange {
    std::string conversationId;
    std::optional<std::string> key;
};

class IRCClientEvents {
public:
    virtual ~IRCClientEvents() = default;

    // Runs one saved connect command; the client passes itself. None: nobody runs connect
    // commands, and the client stops for good.
    virtual std::optional<Future<void>> connectCommand(const std::string& /*command*/, IRCClient& /*client*/) {
        return std::nullopt;
    }
    virtual Status outgoingIdentity(const OutgoingIdentity&) { return Status{}; }
    virtual Status messageRefused(const RefusedMessage&) { return Status{}; }
    // The echo of a line a refusal had marked came: the refusal was about something else.
    virtual Status refusedMessageEchoed(const RefusedMessage&) { return Status{}; }
    // The connection ended before the server showed it had these written messages, oldest
    // first: no echo, refusal or heartbeat PONG came after them.
    virtual void messagesUnconfirmed(const std::vector<UnconfirmedMessage>&) {}
    virtual Result<InteractionEffect> interaction(const ReceivedInteraction&) { return InteractionEffect{}; }
    // What devices may do with messages may have changed (capabilities, multiline limits,
    // ISUPPORT, the own identity).
    virtual void interactionSupportChanged() {}
    virtual void status(const StatusChange&) {}
    virtual void membership(const MembershipChange&) {}
    virtual void joinFailure(const JoinFailureChange&) {}
    // False: no status line is written for it.
    virtual Result<bool> invitation(const ReceivedInvitation&) { return false; }
    // The server confirmed our own JOIN.
    virtual Status ownJoin(const std::string& /*channel*/) { return Status{}; }
    virtual Status channelLine(const ChannelLine&) { return Status{}; }
    // True asks for the automatic reply.
    virtual Result<bool> ctcp(const CTCPQuery&) { return false; }
    virtual Status directLine(const DirectLine&) { return Status{}; }
    virtual Status privateNotice(const PrivateNotice&) { return Status{}; }
    virtual Status peerNickname(const PeerNickname&) { return Status{}; }
    // The connection's case mapping at the welcome and whenever ISUPPORT changes it.
    virtual Status caseMapping(model::IRCCaseMapping) { return Status{}; }
    virtual void directError(const DirectError&) {}
    // A channel's member roster changed.
    virtual void membersChanged(const std::string& /*conversationId*/) {}
    // Known user profiles changed or were dropped.
    virtual void profilesChanged() {}
    virtual void typing(const PeerTyping&) {}
    virtual void typingCleared(const TypingCleared&) {}
    // Whether typing notifications may be sent now.
    virtual void typingSupportChanged(bool /*allowed*/) {}
    virtual void managementChanged(const ManagementChange&) {}
    virtual Status channelKeyChanged(const ChannelKeyChange&) { return Status{}; }
    virtual Status activity(const ChannelActivity&) { return Status{}; }
    virtual Status serverLine(const ServerLine&) { return Status{}; }
    // Wraps the reports of the lines of one socket read, so that the owner can store them
    // together, with other connections' lines of the same turn if it likes. It must call
    // `deliver` exactly once, now or on a later turn, and then `stored` once the lines are
    // stored; an error there is a storage failure of those lines and ends the connection as
    // a failed single store would. `deliver` gives the number of lines.
    virtual void lineGroup(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored) {
        (void)deliver();
        stored(Status{});
    }
};

}  // namespace velkin::irc
