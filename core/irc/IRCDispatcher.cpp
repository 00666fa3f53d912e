// The inbound dispatcher of IRCClient: every line a server sends on a connection passes
// through `received`. It drops lines of an old connection, sends the registration identity
// when the capability listing ends, hands lines to the capability negotiation, and then
// `route` walks the steps of its one table in their fixed order, the last of them the
// handler of the line's command.
// It never lets an error escape: each failure ends the connection or stops the client
// where it occurs, and remote data that cannot be handled is dropped.

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "core/channels/ChannelJoinFailure.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCServerTime.h"
#include "core/model/IRCMessage.h"
#include "core/model/NetworkStatus.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

namespace {

const std::string welcomedBeforeSASLText =
    "The server welcomed this connection before SASL succeeded. Authentication stopped.";
const std::string closedBeforeSASLText =
    "The server closed registration before SASL authentication completed. Check the account settings, then reconnect.";
const std::string serverClosedText = "The IRC server closed the connection.";

bool endsCapabilityListing(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    return message.command == "CAP" && p.size() >= 3 && p[1] == "LS" && (p.size() < 4 || p[2] != "*");
}

bool namesParameter(const model::IRCMessage& message, std::string_view text) {
    return std::ranges::find(message.parameters, text) != message.parameters.end();
}

bool isOneOf(std::string_view command, std::initializer_list<std::string_view> commands) {
    return std::ranges::find(commands, command) != commands.end();
}

bool removedAny(const std::set<std::string>& removed, std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names, [&](std::string_view name) { return removed.contains(std::string(name)); });
}

}  // namespace

void IRCClient::received(std::string line, std::int64_t g) {
    if (!current(g)) return;
    auto message = model::IRCMessage::parse(line);
    if (!message) return;

    auto upgraded = observeSTS(*message);
    if (!upgraded) {
        terminalError(upgraded.error().description);
        return;
    }
    if (*upgraded) return;

    if (!registrationIdentitySent &&
        (endsCapabilityListing(*message) || (message->command == "421" && namesParameter(*message, "CAP"))))
        sendRegistrationIdentity(g);

    if (!isRegistered || message->command == "CAP") {
        if (!negotiate(*message, g)) return;
    }
    route(*message, g);
}

// Gives false when the line must not be handled further.
bool IRCClient::negotiate(const model::IRCMessage& message, std::int64_t g) {
    const auto enabledBefore = negotiation.enabledCapabilities();
    const auto limitsBefore = multilineLimits();
    auto answer = negotiation.receive(message);
    if (!answer) {
        terminalError(answer.error().description);
        return false;
    }
    for (auto& reply : *answer) writeWatched(std::move(reply), g, Lane::immediate);
    if (!current(g)) return false;
    const bool capabilitiesChanged = negotiation.enabledCapabilities() != enabledBefore;
    // Profiles read MONITOR's whole record only under extended-monitor.
    if (capabilitiesChanged && !enabledBefore.contains("extended-monitor") && capability("extended-monitor"))
        userProfiles.touchAll();
    if (capabilitiesChanged) {
        const bool typing = clientTagAllowed("typing");
        if (!reports.reported(g, [&](IRCClientEvents& e) { e.typingSupportChanged(typing); })) return false;
        if (!reports.reported(g, [&](IRCClientEvents& e) { e.interactionSupportChanged(); })) return false;
    }
    // A new value of draft/multiline changes the limits without changing the capabilities.
    if (multilineLimits() != limitsBefore &&
        !reports.reported(g, [&](IRCClientEvents& e) { e.interactionSupportChanged(); }))
        return false;
    if (!capabilitiesChanged) return true;

    std::set<std::string> removed;
    std::ranges::set_difference(enabledBefore, negotiation.enabledCapabilities(),
                                std::inserter(removed, removed.end()));
    if (removed.empty()) return true;
    capabilitiesRemoved(removed, g);
    return current(g);
}

// The server withdrew capabilities (CAP DEL): what depended on them is forgotten.
void IRCClient::capabilitiesRemoved(const std::set<std::string>& removed, std::int64_t g) {
    if (removedAny(removed, {"draft/multiline", "batch", "message-tags", "echo-message", "labeled-response"})) {
        multilineReceiver.abort();
        // The confirmation of an own batch can no longer be told apart; the connection starts over.
        if (multilineSender.pending()) {
            connectionFailed(APIError{503, "Multiline support changed before the message was confirmed."}, g);
            return;
        }
    }
    if (removedAny(removed, {"echo-message", "labeled-response", "batch", "message-tags"})) {
        echoCapabilityLost();
        if (!reported(g, [&] { clearInteractions(); })) return;
    }
    const bool accountNotify = capability("account-notify");
    const bool accountLost =
        removed.contains("account-notify") || (removedAny(removed, {"account-tag", "message-tags"}) && !accountNotify);
    if (accountLost && !reported(g, [&] { updateOwnIdentity(std::nullopt); })) return;
    if (removedAny(removed,
                   {"extended-monitor", "account-notify", "away-notify", "chghost", "setname", "account-tag",
                    "message-tags"}) &&
        !reported(g, [&] { profileCapabilitiesLost(); }))
        return;
    const bool awayLost = removed.contains("away-notify");
    if (!accountLost && !awayLost) return;
    for (const auto& membership : liveMemberships()) {
        if (!membership->roster.clearMetadata(accountLost, awayLost)) continue;
        userProfiles.touchRoster(membership->roster);
        if (!rosterChanged(g, *membership)) return;
    }
}

void IRCClient::route(const model::IRCMessage& received, std::int64_t g) {
    // The line on its way through the steps, with what earlier steps left for later ones.
    struct Line {
        const model::IRCMessage& received;
        std::int64_t g;
        std::optional<std::string> label;           // the own echo's labeled-response batch
        std::optional<model::IRCMessage> assembled;  // a completed multiline batch, rebuilt
        WhoRouting who = WhoRouting::unhandled;
        // Set once the line may confirm the tracked channel action, after it was handled.
        std::optional<std::weak_ptr<const bool>> confirms;
        const model::IRCMessage& message() const { return assembled ? *assembled : received; }
        const std::string& command() const { return message().command; }
    };
    enum class Routed : bool { onward, done };
    // A step that reported: the line goes on only while the client is current and the step
    // did not consume it.
    static constexpr auto onwardUnless = [](bool stillCurrent, bool consumed) {
        return stillCurrent && !consumed ? Routed::onward : Routed::done;
    };
    using Step = Routed (*)(IRCClient&, Line&);
    // Every line passes these in this order until one ends its handling; the order is the
    // dispatcher's contract, each position's reason beside it.
    static constexpr std::array<Step, 18> steps{{
        // Labeled-response batches carry the labels of own echoes: the label is read, and a
        // BATCH opened or closed, before any step can consume the line.
        [](IRCClient& c, Line& l) {
            l.label = c.echoes.label(l.received);
            if (l.received.command == "BATCH" && c.capability("batch")) c.receiveBatch(l.received);
            return Routed::onward;
        },
        // A multiline batch is held until it ends; the message it rebuilds replaces the line
        // for every later step.
        [](IRCClient& c, Line& l) {
            return c.reassembleMultiline(l.received, l.label, l.assembled, l.g) ? Routed::onward : Routed::done;
        },
        // A refusal of our own pending batch answers it, and the line goes on.
        [](IRCClient& c, Line& l) {
            c.multilineSender.reject(l.message());
            return Routed::onward;
        },
        // A WHOIS in flight collects every reply it may need before anything consumes one.
        [](IRCClient& c, Line& l) {
            if (c.isRegistered && c.whoisTracker)
                c.whoisTracker->receive(l.message(), c.currentNick, [&c](std::string_view text) { return c.redacted(text); });
            return Routed::onward;
        },
        // What a line shows of our own identity is taken before a handler consumes it; a
        // rebuilt batch showed it line by line already.
        [](IRCClient& c, Line& l) {
            if (l.assembled) return Routed::onward;
            return onwardUnless(c.reported(l.g, [&] { c.observeMessageIdentity(l.message()); }), false);
        },
        // The answer to a pending account registration is its own; nothing else reads it.
        [](IRCClient& c, Line& l) {
            bool consumed = false;
            const bool current = c.reported(l.g, [&] { consumed = c.receiveAccountRegistration(l.message()); });
            return onwardUnless(current, consumed);
        },
        // MONITOR replies.
        [](IRCClient& c, Line& l) {
            bool consumed = false;
            const bool current = c.reported(l.g, [&] { consumed = c.receivePresence(l.message(), l.g); });
            return onwardUnless(current, consumed);
        },
        // The channel directory (LIST), then the access lists; neither reports.
        [](IRCClient& c, Line& l) { return c.receiveChannelLists(l.message()) ? Routed::done : Routed::onward; },
        // A refusal of the tracked channel action.
        [](IRCClient& c, Line& l) {
            bool consumed = false;
            const bool current = c.reported(l.g, [&] { consumed = c.receiveChannelChange(l.message()); });
            return onwardUnless(current, consumed);
        },
        // A labelled FAIL or error numeric ends the message action it answers; the line goes on.
        [](IRCClient& c, Line& l) {
            c.refuseLabelledInteraction(l.message());
            return Routed::onward;
        },
        // A REDACT or TAGMSG read as a message action.
        [](IRCClient& c, Line& l) {
            if (l.command() != "REDACT" && l.command() != "TAGMSG") return Routed::onward;
            bool consumed = false;
            const bool current = c.reported(l.g, [&] { consumed = c.receiveInteraction(l.message()); });
            return onwardUnless(current, consumed);
        },
        // From here on the line is handled as itself: once it is, the channel state already
        // shows what it changed, and the line may confirm the tracked channel action.
        [](IRCClient& c, Line& l) {
            l.confirms = c.life;
            return Routed::onward;
        },
        // Join refusals of our own JOINs.
        [](IRCClient& c, Line& l) {
            bool consumed = false;
            const bool current = c.reported(l.g, [&] { consumed = c.receiveJoinFailure(l.message()); });
            return onwardUnless(current, consumed);
        },
        // The channel mode reply (324) is the mode state's alone.
        [](IRCClient& c, Line& l) {
            if (l.command() != "324") return Routed::onward;
            c.channelModeReply(l.message(), l.g);
            return Routed::done;
        },
        // The creation time (329) of a channel we are in only completes its mode reply.
        [](IRCClient& c, Line& l) {
            return l.command() == "329" && c.joinedChannelCreationTime(l.message()) ? Routed::done : Routed::onward;
        },
        // WHO replies: the background refresh consumes its own; those of a typed WHO are
        // shown as status lines below and go no further.
        [](IRCClient& c, Line& l) {
            const bool current = c.reported(l.g, [&] { l.who = c.receiveWho(l.message(), l.g); });
            return onwardUnless(current, l.who == WhoRouting::consumed);
        },
        // The status line a device sees of a server reply.
        [](IRCClient& c, Line& l) {
            return onwardUnless(c.statusLine(l.message(), l.g), l.who == WhoRouting::shown);
        },
        // Last, the handler of the line's command.
        [](IRCClient& c, Line& l) {
            c.command(l.message(), l.g);
            return Routed::done;
        },
    }};

    Line line{received, g};
    for (const Step step : steps)
        if (step(*this, line) == Routed::done) break;
    // The client may be gone by now: only the token taken before tells.
    if (line.confirms && !line.confirms->expired() && current(g)) confirmChannelChange(line.message());
}

void IRCClient::command(const model::IRCMessage& message, std::int64_t g) {
    const std::string& command = message.command;
    if (command == "PING") {
        // A token too long to echo in one line goes unanswered: its PONG would be no IRC line.
        if (!message.parameters.empty()) {
            std::string pong = "PONG :" + message.parameters.back();
            if (pong.size() <= model::IRCMessage::maximumLineBytes) (void)write(std::move(pong), Lane::immediate);
        }
    } else if (command == "PONG") {
        awaitingPong = false;
        if (!message.parameters.empty() && message.parameters.back() == heartbeatToken) linesInFlight.ponged();
    } else if (command == "CAP") {
        // Handled by the negotiation.
    } else if (command == "001") {
        welcome(message, g);
    } else if (command == "376" || command == "422") {
        (void)messageOfTheDayEnded(message, g);
    } else if (command == "005") {
        serverSupport(message, g);
    } else if (command == "JOIN") {
        joinLine(message, g);
    } else if (isOneOf(command, {"ACCOUNT", "AWAY", "CHGHOST", "SETNAME"})) {
        memberMetadata(message, g);
    } else if (command == "INVITE") {
        invitation(message, g);
    } else if (command == "TAGMSG") {
        tagMessage(message, g);
    } else if (command == "353" || command == "366") {
        namesLine(message, g);
    } else if (isOneOf(command, {"331", "332", "333"})) {
        topicReply(message, g);
    } else if (command == "TOPIC") {
        topicLine(message, g);
    } else if (command == "MODE") {
        modeLine(message, g);
    } else if (command == "QUIT") {
        quitLine(message, g);
    } else if (command == "KILL") {
        killLine(message, g);
    } else if (command == "PRIVMSG" || command == "NOTICE") {
        messageLine(message, g);
    } else if (command == "NICK") {
        nickLine(message, g);
    } else if (isOneOf(command, {"401", "404", "407", "486", "716"})) {
        undeliverable(message, g);
    } else if (command == "KICK") {
        kickLine(message, g);
    } else if (command == "PART") {
        partLine(message, g);
    } else if (command == "421") {
        // Only the identity trigger reads it.
    } else if (channels::ChannelJoinFailure::isRefusalNumeric(command)) {
        channelRefusal(message, g);
    } else if (isOneOf(command, {"432", "433", "436"})) {
        nicknameRefused(message, g);
    } else if (isOneOf(command, {"435", "438", "447"})) {
        // Refusals of a change of nickname, never of the one registration asks for: 435 while
        // banned in a channel (Solanum, UnrealIRCd, Hybrid; it names the channel), 438 a change
        // too soon after the last (ircu, Solanum, Hybrid), 447 while in a +N channel or banned
        // in one (InspIRCd, UnrealIRCd).
        if (isRegistered) nicknameChange.refused(command);
    } else if (isOneOf(command, {"451", "461", "462", "464", "465", "466"})) {
        registrationRefused(message);
    } else if (command == "ERROR") {
        serverClosed(message, g);
    }
}

void IRCClient::welcome(const model::IRCMessage& message, std::int64_t g) {
    if (isRegistered) return;
    if (!negotiation.canRegister()) {
        terminalError(welcomedBeforeSASLText);
        return;
    }
    if (!message.parameters.empty()) currentNick = message.parameters.front();
    serverName = message.prefix;
    Status persisted;
    if (!reports.survived([&](IRCClientEvents& e) { persisted = e.caseMapping(mapping); })) return;
    if (!persisted) {
        storageFailed("Cannot persist server casemapping: " + persisted.error().description);
        return;
    }
    if (!current(g)) return;
    isRegistered = true;
    failedAttempts = 0;
    registrationTimeout.cancel();
    if (!reportStatus(ConnectionStatus::connected, std::nullopt)) return;
    const bool typing = clientTagAllowed("typing");
    if (!reports.survived([&](IRCClientEvents& e) { e.typingSupportChanged(typing); })) return;
    if (!current(g)) return;
    scheduleHeartbeat(g);
    registrationCompleted(g);
}

void IRCClient::nicknameRefused(const model::IRCMessage& message, std::int64_t g) {
    // After the welcome a refused nickname only fails a nickname change; the link stays.
    if (isRegistered) return nicknameChange.refused(message.command);
    if (message.command == "432")
        return terminalError("IRC 432: Registration was refused. Check the nickname and account settings.");
    connectionFailed(NicknameUnavailable{}, g);
}

void IRCClient::registrationRefused(const model::IRCMessage& message) {
    const std::string& command = message.command;
    if (isRegistered && command == "461" && message.parameters.size() > 1 &&
        platform::ascii::uppercased(message.parameters[1]) == "NICK")
        return nicknameChange.refused(command);
    if (isRegistered && command != "451" && command != "465" && command != "466") return;
    terminalError("IRC " + command + ": Registration was refused. Check the network and account settings.");
}

void IRCClient::serverClosed(const model::IRCMessage& message, std::int64_t g) {
    if (config.sasl && !isRegistered) {
        terminalError(closedBeforeSASLText);
        return;
    }
    const std::string text =
        message.parameters.empty() || message.parameters.back().empty() ? serverClosedText : message.parameters.back();
    connectionFailed(APIError{503, text}, g);
}

// ---- Reports ----

std::string IRCClient::redacted(std::string_view text) const {
    auto secrets = model::NetworkStatus::settingSecrets(config);
    for (auto position : keyedSavedChannels)
        if (const auto& key = config.channels[position].joinKey) secrets.push_back(*key);
    std::ranges::move(connectionSecrets(), std::back_inserter(secrets));
    return model::NetworkStatus::redactedSecrets(text, secrets);
}

platform::WallTime IRCClient::lineTime(const model::IRCMessage& message) const {
    return serverTime(message, loop.wallNow());
}

// A copy, so that reports may add or drop memberships while the caller walks them.
std::vector<std::shared_ptr<IRCChannelMembership>> IRCClient::liveMemberships() const {
    std::vector<std::shared_ptr<IRCChannelMembership>> live;
    for (const auto& membership : channelMemberships.all())
        if (membership->enabled && !membership->retired && membership->status == MembershipStatus::joined)
            live.push_back(membership);
    return live;
}

std::vector<std::shared_ptr<IRCChannelMembership>> IRCClient::nicknameMemberships(std::string_view nickname) const {
    std::vector<std::shared_ptr<IRCChannelMembership>> live;
    for (auto* membership : channelMemberships.nicknameCandidates(nickname))
        if (membership->enabled && !membership->retired && membership->status == MembershipStatus::joined)
            live.push_back(membership->shared_from_this());
    return live;
}

IRCChannelMembership* IRCClient::joinedMembership(std::string_view channel) {
    auto* found = membership(channel);
    return found && found->status == MembershipStatus::joined ? found : nullptr;
}

std::optional<IRCClient::UserChannelLine> IRCClient::userChannelLine(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (!isRegistered || p.size() < 2) return std::nullopt;
    auto sender = message.sender();
    if (!sender) return std::nullopt;
    auto* found = joinedMembership(p[0]);
    if (!found) return std::nullopt;
    return UserChannelLine{std::move(*sender), channelMemberships.shared(found)};
}

bool IRCClient::rosterChanged(std::int64_t g, IRCChannelMembership& membership) {
    auto held = channelMemberships.shared(&membership);
    const std::string id = membership.id;
    if (!reports.reported(g, [&](IRCClientEvents& e) { e.membersChanged(id); })) return false;
    // Our own rank, and with it our rights, may be what changed.
    return !held || (managementChanged(*held) && current(g));
}

}  // namespace velkin::irc
