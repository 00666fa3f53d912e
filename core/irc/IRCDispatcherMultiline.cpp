// The dispatcher's multiline step: lines of an incoming draft/multiline batch are collected
// by the connection's receiver, and a completed batch goes on through the dispatcher as one
// PRIVMSG or NOTICE holding every line.

#include "core/irc/IRCClient.h"

namespace velkin::irc {

bool IRCClient::reassembleMultiline(const model::IRCMessage& line, const std::optional<std::string>& label,
                                    std::optional<model::IRCMessage>& assembled, std::int64_t g) {
    assembledBatch.reset();
    const bool acceptNew = capability("batch") && capability("draft/multiline");
    auto result = multilineReceiver.receive(line, mapping, label, acceptNew, currentNick, loop.now());

    if (auto* opened = std::get_if<ircext::IRCMultilineReceiver::Opened>(&result)) {
        // The opening line carries the sender's account and bot tags like any message would.
        model::IRCMessage identity;
        identity.tags = opened->opening.tags;
        identity.prefix = opened->opening.prefix;
        identity.command = "PRIVMSG";
        identity.parameters = {opened->opening.parameters[2], ""};
        (void)reported(g, [&] { observeMessageIdentity(identity); });
        return false;
    }
    if (auto* completed = std::get_if<ircext::IRCMultilineReceiver::Completed>(&result)) {
        assembledBatch = AssembledBatch{completed->own, completed->addressedToOwn};
        assembled = std::move(completed->message);
        return true;
    }
    if (std::holds_alternative<ircext::IRCMultilineReceiver::Consumed>(result)) return false;
    if (line.command == "NICK") multilineReceiver.observeNickname(line, mapping);
    // Other batches matter only for the labels of own echoes, recorded before this step.
    return line.command != "BATCH";
}

}  // namespace velkin::irc
