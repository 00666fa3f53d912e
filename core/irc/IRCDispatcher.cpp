// The inbound dispatcher of IRCClient: every line a server sends on a connection passes
// through `received`. It drops lines of an old connection, sends the registration identity
// when the capability listing ends, hands lines to the capability negotiation, and then
// gives the line to the first handler of its command. It never lets an error escape: each
// failure ends the connection or stops the client where it occurs.

#include <algorithm>
#include <string>

#include "core/irc/IRCClient.h"

namespace velkin::irc {

namespace {

const std::string welcomedBeforeSASLText =
    "The server welcomed this connection before SASL succeeded. Authentication stopped.";
const std::string closedBeforeSASLText =
    "The server closed registration before SASL authentication completed. Check the account settings, then reconnect.";
const std::string serverClosedText = "The IRC server closed the connection.";

bool endsCapabilityListing(const IRCMessage& message) {
    const auto& p = message.parameters;
    return message.command == "CAP" && p.size() >= 3 && p[1] == "LS" && (p.size() < 4 || p[2] != "*");
}

bool namesParameter(const IRCMessage& message, std::string_view text) {
    return std::ranges::find(message.parameters, text) != message.parameters.end();
}

// A 437 names a channel when a parameter after our nickname begins like a channel name;
// then it refuses a join, not the nickname.
bool namesChannel(const IRCMessage& message) {
    return std::ranges::any_of(message.parameters.begin() + std::min<std::size_t>(1, message.parameters.size()),
                               message.parameters.end(), [](const std::string& p) {
                                   return p.starts_with('#') || p.starts_with('&');
                               });
}

}  // namespace

void IRCClient::received(std::string line, std::int64_t g) {
    if (!current(g)) return;
    auto message = IRCMessage::parse(line);
    if (!message) return;

    if (!registrationIdentitySent &&
        (endsCapabilityListing(*message) || (message->command == "421" && namesParameter(*message, "CAP"))))
        sendRegistrationIdentity(g);

    if (!isRegistered || message->command == "CAP") {
        if (!negotiate(*message, g)) return;
    }
    dispatch(*message, g);
}

// Gives false when the line must not be handled further.
bool IRCClient::negotiate(const IRCMessage& message, std::int64_t g) {
    const auto enabledBefore = negotiation.enabledCapabilities();
    auto answer = negotiation.receive(message);
    if (!answer) {
        terminalError(answer.error().description);
        return false;
    }
    for (auto& reply : *answer) writeWatched(std::move(reply), g);
    if (negotiation.enabledCapabilities() != enabledBefore) {
        const bool typing = clientTagAllowed("typing");
        if (!survives([&] { callbacks.onTypingSupportChanged(typing); })) return false;
        if (!survives([&] { callbacks.onInteractionSupportChanged(); })) return false;
        if (!current(g)) return false;
    }
    return true;
}

void IRCClient::dispatch(const IRCMessage& message, std::int64_t g) {
    if (isRegistered && routeToChannelsAndEchoes(message, g)) return;
    const std::string& command = message.command;
    if (command == "PING") {
        if (!message.parameters.empty()) (void)write("PONG :" + message.parameters.back());
    } else if (command == "PONG") {
        awaitingPong = false;
    } else if (command == "001") {
        welcome(message, g);
    } else if (command == "437") {
        if (!namesChannel(message)) nicknameRefused(g);
    } else if (command == "433" || command == "436") {
        nicknameRefused(g);
    } else if (command == "432") {
        if (!isRegistered) terminalError("IRC 432: Registration was refused. Check the nickname and account settings.");
    } else if (command == "451" || command == "461" || command == "462" || command == "464" || command == "465" ||
               command == "466") {
        registrationRefused(message);
    } else if (command == "ERROR") {
        serverClosed(message, g);
    }
}

void IRCClient::welcome(const IRCMessage& message, std::int64_t g) {
    if (isRegistered) return;
    if (!negotiation.canRegister()) {
        terminalError(welcomedBeforeSASLText);
        return;
    }
    if (!message.parameters.empty()) currentNick = message.parameters.front();
    serverName = message.prefix;
    Status persisted;
    if (!survives([&] { persisted = callbacks.onCaseMapping(mapping); })) return;
    if (!persisted) {
        terminalError("Cannot persist server casemapping: " + persisted.error().description);
        return;
    }
    if (!current(g)) return;
    isRegistered = true;
    failedAttempts = 0;
    registrationTimeout.cancel();
    if (!survives([&] { reportStatus("connected", std::nullopt); })) return;
    const bool typing = clientTagAllowed("typing");
    if (!survives([&] { callbacks.onTypingSupportChanged(typing); })) return;
    if (!current(g)) return;
    scheduleHeartbeat(g);
    registrationCompleted(g);
}

void IRCClient::nicknameRefused(std::int64_t g) {
    // After the welcome a refused nickname only fails a nickname change; the link stays.
    if (isRegistered) return;
    connectionFailed(NicknameUnavailable{}, g);
}

void IRCClient::registrationRefused(const IRCMessage& message) {
    const std::string& command = message.command;
    if (isRegistered && command != "451" && command != "465" && command != "466") return;
    terminalError("IRC " + command + ": Registration was refused. Check the network and account settings.");
}

void IRCClient::serverClosed(const IRCMessage& message, std::int64_t g) {
    if (config.sasl && !isRegistered) {
        terminalError(closedBeforeSASLText);
        return;
    }
    const std::string text =
        message.parameters.empty() || message.parameters.back().empty() ? serverClosedText : message.parameters.back();
    connectionFailed(APIError{503, text}, g);
}

// Hands the lines that confirm joins, leaves and own messages to the membership and echo
// steps; true when the line was consumed there.
bool IRCClient::routeToChannelsAndEchoes(const IRCMessage& message, std::int64_t g) {
    if (!survives([&] { observeMessageIdentity(message); }) || !current(g)) return true;
    const std::string& command = message.command;
    const auto sender = message.sender();
    const bool own = sender && sameName(*sender, currentNick);
    if (messageOfTheDayEnded(message, g)) return true;
    if (command == "BATCH" && negotiation.enabledCapabilities().contains("batch")) {
        receiveBatch(message);
    } else if (command == "JOIN" && own) {
        ownJoin(message);
        return true;
    } else if (command == "PART" && own) {
        ownPart(message);
        return true;
    } else if (command == "KICK") {
        kicked(message);
        return true;
    } else if (command == "PRIVMSG" && own && message.parameters.size() >= 2) {
        const std::string& text = message.parameters[1];
        const bool ctcp = text.starts_with('\x01');
        const bool action = text.starts_with("\x01" "ACTION ") && text.size() > 1 && text.ends_with('\x01');
        if (ctcp && !action) return false;
        std::optional<model::IRCMessageReference> reference;
        if (negotiation.enabledCapabilities().contains("message-tags"))
            reference = model::IRCMessageReference::of(
                message, negotiation.enabledCapabilities().contains("account-tag")
                             ? model::IRCMessageReference::AccountTag::enabled
                             : model::IRCMessageReference::AccountTag::disabled);
        return receiveOwnEcho(message, reference);
    } else if (receiveJoinFailure(message) || channelFailureNumeric(message)) {
        return true;
    }
    return false;
}

}  // namespace velkin::irc
