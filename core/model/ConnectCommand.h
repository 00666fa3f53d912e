#pragma once
// Which saved lines may run as connect commands: after registration, without a selected
// conversation and without a device. A saved line may omit its leading "/".

#include <optional>
#include <string>
#include <string_view>

#include "core/model/ClientCommand.h"
#include "core/platform/APIError.h"

namespace velkin::model::ConnectCommand {

// Takes one saved connect command, already trimmed, and gives the slash command it runs as.
Result<ClientCommand> parse(std::string_view text);

struct OutgoingMessage {
    std::string target;
    std::string text;
    bool operator==(const OutgoingMessage&) const = default;
};

// The private or channel message a saved command will write, so that the connection can
// recognise the server's echo of it; none for a command that writes no PRIVMSG or does not
// parse.
std::optional<OutgoingMessage> outgoingMessage(std::string_view text);

}  // namespace velkin::model::ConnectCommand
