// Dispatcher steps for messages: the status line of server notices and numeric replies,
// PRIVMSG and NOTICE (channel and private messages, own echoes, CTCP requests and replies),
// INVITE, TAGMSG typing, and the server's refusals of messages.

#include <chrono>
#include <string>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCServerTime.h"
#include "core/model/HighlightWords.h"
#include "core/model/NetworkStatus.h"
#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

constexpr char ctcpDelimiter = '\x01';
constexpr std::chrono::hours invitationLifetime{24};

const std::string messageNotStoredText = "Cannot persist incoming messages: ";
const std::string ctcpReplyNotStoredText = "Cannot persist a CTCP reply.";
const std::string dccNotStoredText = "Cannot persist an incoming DCC offer.";
const std::string invitationNotStoredText = "Cannot persist invitation.";
const std::string statusNotStoredText = "Cannot persist network status.";
const std::string refusalNotStoredText = "Cannot persist a refused message.";

bool isAction(std::string_view text) {
    return text.starts_with("\x01" "ACTION ") && text.size() > 8 && text.ends_with(ctcpDelimiter);
}

bool acceptedNickname(std::string_view nickname) { return model::Validation::nickname(nickname).has_value(); }
bool acceptedServerNickname(std::string_view nickname) {
    return model::Validation::serverNickname(nickname).has_value();
}

std::optional<std::string> tagValue(const model::IRCMessage& message, std::string_view key) {
    auto found = message.tags.find(key);
    if (found == message.tags.end()) return std::nullopt;
    return found->second;
}

}  // namespace

bool IRCClient::statusLine(const model::IRCMessage& message, std::int64_t g) {
    if (message.command == "001" && !negotiation.canRegister()) return true;
    const std::string nickname =
        message.command == "001" && !message.parameters.empty() ? message.parameters.front() : currentNick;
    auto line = model::NetworkStatus::serverMessage(message, nickname, mapping, config.host, isRegistered, serverName);
    if (!line) return true;
    const auto kind = message.command == "NOTICE" ? model::MessageKind::notice : model::MessageKind::plain;
    const std::string text = redacted(line->text);
    const std::string time = timestamp(lineTime(message));
    return reports.stored(
        g,
        [&](IRCClientEvents& e) {
            return e.serverLine({line->sender, text, time, kind});
        },
        statusNotStoredText);
}

std::optional<model::IRCMessageReference> IRCClient::messageReference(const model::IRCMessage& message) const {
    using model::IRCMessageReference;
    const bool notice = message.command == "NOTICE";
    if (capability("message-tags")) {
        auto reference = IRCMessageReference::of(message, capability("account-tag")
                                                              ? IRCMessageReference::AccountTag::enabled
                                                              : IRCMessageReference::AccountTag::disabled);
        // Notices are never replies: a reply id on one is not kept.
        if (notice)
            reference = IRCMessageReference::validated(reference.serverId, std::nullopt, reference.serverAccount,
                                                       reference.wireTarget, reference.routingNickname);
        return reference;
    }
    if (!notice) return std::nullopt;
    return IRCMessageReference::validated(std::nullopt, std::nullopt, std::nullopt, message.parameters.front(),
                                          message.routingNickname);
}

// The conversation a typing state or its end belongs to: the channel as configured when
// the target (also behind a STATUSMSG prefix) is a membership, else the target itself.
std::string IRCClient::typingTarget(std::string_view target) {
    if (auto* found = messageMembership(target)) return found->name;
    return std::string(target);
}

void IRCClient::messageLine(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || message.parameters.size() < 2) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    const std::string& target = message.parameters[0];
    const std::string& text = message.parameters[1];
    const bool notice = message.command == "NOTICE";

    const std::optional<std::string> typing = typingTarget(target);
    if (!reports.reported(g, [&](IRCClientEvents& e) { e.typingCleared({.target = typing, .nickname = sender}); }))
        return;

    const auto reference = messageReference(message);
    const bool fromServer = notice && model::NetworkStatus::noticeIsFromServer(message, config.host, serverName);
    const std::string time = timestamp(lineTime(message));
    // A batch keeps the sender and target it opened with, whatever nickname we hold now.
    const bool own = isUs(sender) || (assembledBatch && assembledBatch->own);
    const bool toUs = isUs(target) || (assembledBatch && assembledBatch->addressedToOwn);

    if (notice && text.find(ctcpDelimiter) != std::string::npos) {
        if (!own && !fromServer && toUs) ctcpReply(message, sender, reference, g);
        return;
    }
    // A server's notice belongs to the network's status view, which `statusLine` offered it to
    // before the line came here; it is no conversation's line.
    if (notice && fromServer) return;

    const auto mentions = [&] { return model::ircMentions(text, currentNick, mapping) ? Mention::yes : Mention::no; };
    Mention mention = Mention::no;
    bool untrackedOwn = false;
    if (notice) {
        untrackedOwn = own;
        if (!own) mention = mentions();
    } else if (!text.starts_with(ctcpDelimiter) || isAction(text)) {
        if (!own) {
            mention = mentions();
        } else {
            bool consumed = false;
            if (!reported(g, [&] { consumed = receiveOwnEcho(message, reference); }) || consumed) return;
            untrackedOwn = true;
        }
    } else {
        ctcpRequest(message, sender, g);
        return;
    }

    const std::string reportedText = redacted(text);
    const Origin origin = own ? Origin::own : Origin::peer;
    if (auto* channel = messageMembership(target); channel && channel->status == MembershipStatus::joined) {
        const std::string id = channel->id;
        const auto identity = userIdentity(message, sender);
        const auto kind = notice ? model::MessageKind::notice : model::MessageKind::plain;
        (void)reports.stored(
            g,
            [&](IRCClientEvents& e) {
                return e.channelLine({id, identity, reportedText, time, mention, origin, kind, reference});
            },
            messageNotStoredText, Description::appended);
        return;
    }

    if (notice) {
        const std::string& partner = untrackedOwn ? target : sender;
        if (!untrackedOwn && !toUs) return;
        // The server enforces its own nickname length; a line it delivered is not dropped here.
        if (!acceptedServerNickname(partner)) return;
        const auto identity = userIdentity(message, sender);
        (void)reports.stored(
            g,
            [&](IRCClientEvents& e) {
                return e.privateNotice({identity, reportedText, time, mention, origin, reference});
            },
            messageNotStoredText, Description::appended);
        return;
    }
    // Own private messages are reported by the service when it sends them, never from the wire.
    if (!toUs || untrackedOwn || !acceptedServerNickname(sender)) return;
    const auto identity = userIdentity(message, sender);
    (void)reports.stored(
        g,
        [&](IRCClientEvents& e) {
            return e.directLine({identity, reportedText, time, mention, reference});
        },
        messageNotStoredText, Description::appended);
}

void IRCClient::ctcpRequest(const model::IRCMessage& message, const std::string& sender, std::int64_t g) {
    if (isUs(sender) || !isUs(message.parameters[0]) || !acceptedServerNickname(sender)) return;
    auto request = model::CTCP::request(message.parameters[1]);
    if (!request) return;
    // Admission comes first: a flood must not even reach the service.
    if (!ctcpLimit.admit(model::ircFold(sender, mapping), loop.now())) return;

    const auto identity = userIdentity(message, sender);
    Result<bool> answer = false;
    if (!reports.survived([&](IRCClientEvents& e) { answer = e.ctcp({.sender = identity, .request = *request}); }))
        return;
    if (!answer) {
        // Only a DCC offer is something the service must keep; any other request that it
        // could not handle is simply not answered.
        if (request->command == "DCC") storageFailed(dccNotStoredText);
        return;
    }
    if (!current(g) || !*answer) return;
    auto reply = model::CTCP::reply(*request, loop.wallNow());
    if (!reply) return;
    writeWatched("NOTICE " + sender + " :" + ctcpDelimiter + *reply + ctcpDelimiter, g);
}

void IRCClient::ctcpReply(const model::IRCMessage& message, const std::string& sender,
                          const std::optional<model::IRCMessageReference>& reference, std::int64_t g) {
    if (!acceptedServerNickname(sender)) return;
    auto reply = model::CTCP::request(message.parameters[1]);
    if (!reply) return;
    auto description = ctcpReplyDescription(*reply, sender);
    if (!description) return;
    const auto identity = userIdentity(message, sender);
    const std::string text = redacted(*description);
    const std::string time = timestamp(lineTime(message));
    (void)reports.stored(
        g,
        [&](IRCClientEvents& e) {
            return e.privateNotice({identity, text, time, Mention::no, Origin::peer, reference});
        },
        ctcpReplyNotStoredText);
}

void IRCClient::invitation(const model::IRCMessage& message, std::int64_t g) {
    // Invitations replayed inside a batch (history playback) are old news.
    if (!isRegistered || message.tags.contains("batch") || message.parameters.size() != 2) return;
    auto senderName = message.sender();
    if (!senderName) return;
    const std::string sender = *senderName;
    const std::string& invitee = message.parameters[0];
    const std::string& channel = message.parameters[1];
    if (!acceptedServerNickname(sender) || !acceptedServerNickname(invitee) ||
        !model::Validation::channel(channel))
        return;

    const bool forUs = isUs(invitee);
    if (!forUs) {
        if (!capability("invite-notify") || !joinedMembership(channel)) return;
    }
    const auto now = loop.wallNow();
    const auto time = lineTime(message);
    if (time <= now - invitationLifetime) return;

    if (forUs) {
        const auto inviter = userIdentity(message, sender);
        Result<bool> wanted = false;
        if (!reports.survived(
                [&](IRCClientEvents& e) { wanted = e.invitation({.channel = channel, .inviter = inviter}); }))
            return;
        if (!wanted) {
            storageFailed(invitationNotStoredText);
            return;
        }
        if (!current(g) || !*wanted) return;
    }
    const std::string text = redacted(sender + " invited " + (forUs ? std::string("you") : invitee) + " to " + channel + ".");
    const std::string stamp = timestamp(time);
    (void)reports.stored(
        g, [&](IRCClientEvents& e) { return e.serverLine({.sender = sender, .text = text, .time = stamp}); },
        invitationNotStoredText);
}

void IRCClient::tagMessage(const model::IRCMessage& message, std::int64_t g) {
    if (!clientTagAllowed("typing") || message.parameters.size() != 1 || !message.userhost()) return;
    auto senderName = message.sender();
    if (!senderName || isUs(*senderName) || !acceptedNickname(*senderName)) return;
    const std::string sender = *senderName;
    const std::string target = typingTarget(message.parameters[0]);

    auto tag = tagValue(message, "+typing");
    if (!tag) {
        (void)reports.reported(g, [&](IRCClientEvents& e) { e.typingCleared({.target = target, .nickname = sender}); });
        return;
    }
    auto status = ircext::typingStatus(*tag);
    if (!status) return;
    const auto identity = userIdentity(message, sender);
    if (auto* channel = membership(target)) {
        if (!channel->enabled || channel->status != MembershipStatus::joined) return;
        const std::string name = channel->name;
        (void)reports.reported(
            g, [&](IRCClientEvents& e) { e.typing({.target = name, .sender = identity, .status = *status}); });
        return;
    }
    if (isUs(target))
        (void)reports.reported(
            g, [&](IRCClientEvents& e) { e.typing({.target = target, .sender = identity, .status = *status}); });
}

void IRCClient::undeliverable(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || message.parameters.size() < 2) return;
    const std::string target = message.parameters[1];
    // A refused channel is not a private conversation.
    if (target.starts_with('#') || target.starts_with('&')) return messageRefused(message, target, g);
    if (!acceptedServerNickname(target)) return;
    const std::string text = redacted("IRC " + message.command + ": " + message.parameters.back());
    if (!reports.reported(g, [&](IRCClientEvents& e) { e.directError({.nickname = target, .text = text}); })) return;
    messageRefused(message, target, g);
}

void IRCClient::messageRefused(const model::IRCMessage& message, const std::string& target, std::int64_t g) {
    // A user's line never answers ours.
    if (message.prefix && message.prefix->find_first_of("!@") != std::string::npos) return;
    // Lookups of a nickname (WHOIS, profiles), CTCP replies, private typing notices, kicks and
    // invitations draw the same numerics about it, unlabelled, and the echo table holds none of
    // them: without a label, a refusal about a nickname is the table's to place only when none
    // of those went out within the time an answer may take.
    const bool channel = target.starts_with('#') || target.starts_with('&');
    if (!channel && !echoes.label(message) && nicknameLineMayBeAnswered()) return;
    for (const auto& row : echoes.refused(message, target, mapping, loop.now()))
        if (!reportRefusal(row, g)) return;
    reportEchoesPlacedLater();
}

bool IRCClient::reportRefusal(const model::OutgoingMessageEchoes::Pending& row, std::int64_t g) {
    linesInFlight.answered(row.token);
    // A refused batch ends its send, which records the refusal.
    if (row.batch && multilineSender.isPending(row.token)) {
        multilineSender.finish(MessageWriteOutcome::refusedByServer);
        return current(g);
    }
    return reports.stored(
        g, [&](IRCClientEvents& e) { return e.messageRefused({.localMessageId = row.messageId, .scope = row.scope}); },
        refusalNotStoredText);
}

}  // namespace velkin::irc
