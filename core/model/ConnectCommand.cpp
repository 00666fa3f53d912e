/*
 * Decides whether a saved line may run on connect, by parsing it as a slash command and then
 * testing the result against a list of permitted kinds. The message lookup goes through the same
 * parse, so it reports a target and text only for a line that would be accepted.
 */
#include "core/model/ConnectCommand.h"

#include <string>

#include "core/model/IRCMessage.h"

namespace velkin::model::ConnectCommand {

namespace {

APIError notOnConnect() { return APIError{400, "This command needs a conversation or cannot run on connect."}; }

Status directAllowed(const ClientCommand::Direct& direct) {
    // Without text the command would only open a conversation.
    if (!direct.text) return notOnConnect();
    // It is written as one PRIVMSG line on connect, so that line must be a valid raw line.
    return ClientCommand::validateRawLine("PRIVMSG " + direct.nickname + " :" + *direct.text);
}

Status rawAllowed(const ClientCommand::Raw& raw) {
    // Registering an account must stay a deliberate act, not something repeated on every connection.
    auto message = IRCMessage::parse(raw.line);
    // The name compares in upper case because ClientCommand::parse has already raised it. A line
    // that IRCMessage cannot parse is not refused here.
    if (message && message->command == "REGISTER")
        return APIError{400,
                        "Create accounts manually with /register; account creation cannot run automatically on "
                        "connect."};
    return {};
}

// A permit list: a command kind not named here, such as Invite or Action, is refused by the last
// line, and so is a new kind until it is added.
Status allowed(const ClientCommand& command) {
    if (auto* join = command.as<ClientCommand::Join>()) return join->channel ? Status{} : notOnConnect();
    if (auto* part = command.as<ClientCommand::Part>()) return part->channel ? Status{} : notOnConnect();
    if (command.is<ClientCommand::Nick>() || command.is<ClientCommand::Whois>()) return {};
    if (auto* direct = command.as<ClientCommand::Direct>()) return directAllowed(*direct);
    if (auto* raw = command.as<ClientCommand::Raw>()) return rawAllowed(*raw);
    return notOnConnect();
}

}  // namespace

Result<ClientCommand> parse(std::string_view text) {
    // "join #a" and "/join #a" give the same command; an empty text becomes "/" and is refused.
    std::string line = text.starts_with('/') ? std::string(text) : "/" + std::string(text);
    auto command = TRY(ClientCommand::parse(line));
    TRY(allowed(command));
    return command;
}

std::optional<OutgoingMessage> outgoingMessage(std::string_view text) {
    auto command = parse(text);
    if (!command) return std::nullopt;
    if (auto* direct = command->as<ClientCommand::Direct>()) {
        if (direct->text) return OutgoingMessage{direct->nickname, *direct->text};
        return std::nullopt;
    }
    if (auto* raw = command->as<ClientCommand::Raw>()) {
        auto message = IRCMessage::parse(raw->line);
        // Needs a target and a text; further parameters are ignored.
        if (message && message->command == "PRIVMSG" && message->parameters.size() >= 2)
            return OutgoingMessage{message->parameters[0], message->parameters[1]};
    }
    return std::nullopt;
}

}  // namespace velkin::model::ConnectCommand
