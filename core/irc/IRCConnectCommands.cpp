// IRCClient: the saved connect commands of a network. They run once per connection, after
// the welcome, SASL (when configured) and the end of the message of the day, one second
// apart; the saved channels are joined after the last one or after the first that fails.
// The service carries each command out; the client paces them and keeps the server's echo
// of a message a command sent from showing up as an own message.

#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/ConnectCommand.h"

namespace velkin::irc {

namespace {

const std::string noRunnerText = "Connect commands are unavailable. Update the bouncer before connecting.";

}  // namespace

bool IRCClient::messageOfTheDayEnded(const model::IRCMessage& message, std::int64_t g) {
    if (message.command != "376" && message.command != "422") return false;
    // A user cannot end our MOTD: only the server's own numeric to our nickname counts.
    if (message.prefix && message.prefix->find_first_of("!@") != std::string::npos) return false;
    if (message.parameters.empty() || !sameName(message.parameters.front(), currentNick)) return false;
    motdFinished = true;
    startConnectCommands(g);
    return true;
}

void IRCClient::startConnectCommands(std::int64_t g) {
    if (!isRegistered) return;
    if (config.sasl && !negotiation.authenticated()) return;
    if (!motdFinished || connectCommandsStarted) return;
    if (!config.connectCommands || config.connectCommands->empty()) return;
    connectCommandsStarted = true;
    runConnectCommand(0, *config.connectCommands, g);
}

void IRCClient::runConnectCommand(std::size_t index, std::vector<std::string> commands, std::int64_t g) {
    if (!isEnabled || !isRegistered || g != currentGeneration) return;
    if (index >= commands.size()) {
        (void)joinSavedChannels();
        return;
    }
    const std::string& command = commands[index];
    std::optional<platform::UUID> echoID;
    if (auto message = model::ConnectCommand::outgoingMessage(command)) {
        echoID = platform::UUID::random();
        connectEchoes.push_back({*echoID, message->target, message->text, loop.now() + connectEchoWait});
    }
    std::optional<Future<void>> running;
    if (!reports.survived([&](IRCClientEvents& e) { running = e.connectCommand(command, *this); })) return;
    if (!running) {
        if (echoID) std::erase_if(connectEchoes, [&](const ConnectEcho& e) { return e.id == *echoID; });
        terminalError(noRunnerText);
        return;
    }
    std::weak_ptr<const bool> token = life;
    std::move(*running).onSettled([this, token, index, commands = std::move(commands), g, echoID](Status done) mutable {
            if (token.expired() || !isEnabled || !isRegistered || g != currentGeneration) return;
            if (!done) {
                if (echoID) std::erase_if(connectEchoes, [&](const ConnectEcho& e) { return e.id == *echoID; });
                const std::string text = "Connect command " + std::to_string(index + 1) +
                                         " could not be completed. Check network settings and server replies.";
                if (!reportStatus(ConnectionStatus::connected, text)) return;
                if (!current(g)) return;
                (void)joinSavedChannels();
                return;
            }
            connectCommandTimer =
                loop.schedule(connectCommandSpacing, [this, index, commands = std::move(commands), g] {
                    runConnectCommand(index + 1, commands, g);
                });
        });
}

bool IRCClient::consumeConnectEcho(std::string_view target, std::string_view text) {
    const auto now = loop.now();
    std::erase_if(connectEchoes, [&](const ConnectEcho& e) { return e.deadline < now; });
    const std::string folded = model::ircFold(target, mapping);
    auto it = std::ranges::find_if(connectEchoes, [&](const ConnectEcho& e) {
        return e.text == text && model::ircFold(e.target, mapping) == folded;
    });
    if (it == connectEchoes.end()) return false;
    connectEchoes.erase(it);
    return true;
}

void IRCClient::resetConnectCommands() {
    connectCommandTimer.cancel();
    connectCommandsStarted = false;
    motdFinished = false;
    connectEchoes.clear();
}

bool IRCClient::resetConnectionWork() {
    channelChangesReset(isEnabled ? "The IRC connection changed before confirming the channel action. Check its outcome before retrying."
                                  : "The IRC connection closed before confirming the channel action. Check its outcome before retrying.");
    serverTopicLength.reset();
    serverKeyLength.reset();
    resetConnectCommands();
    resetUserRequests();
    finishMultiline(MessageWriteOutcome::unconfirmed);
    echoes = model::OutgoingMessageEchoes{};
    nicknameLineWritten.reset();
    const auto unconfirmed = linesInFlight.connectionEnded();
    multilineReceiver = ircext::IRCMultilineReceiver{};
    if (!resetWhoRefresh()) return false;
    if (!survives([&] { clearInteractions(); })) return false;
    if (!resetMemberships()) return false;
    // Written into a link that may have died before the heartbeat noticed: never re-sent,
    // and no longer shown as having reached the server.
    return unconfirmed.empty() || reports.survived([&](IRCClientEvents& e) { e.messagesUnconfirmed(unconfirmed); });
}

}  // namespace velkin::irc
