// IRCClient: raw lines typed by the user (slash commands the bouncer does not know, and
// saved connect commands). They go out as typed; the server's replies reach the status
// conversation like any other reply.

#include "core/irc/IRCClient.h"
#include "core/service/ClientCommand.h"

namespace velkin::irc {

Future<void> IRCClient::sendRaw(std::string line) {
    if (auto valid = service::ClientCommand::validateRawLine(line); !valid)
        return makeReadyFuture<void>(loop, valid.error());
    if (!isEnabled || !isRegistered || !transport || !channelOpen)
        return makeReadyFuture<void>(loop, APIError{503, "The IRC network is not connected."});
    return write(std::move(line));
}

}  // namespace velkin::irc
