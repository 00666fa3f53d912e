// IRCClient: raw lines typed by the user (slash commands the bouncer does not know, and
// saved connect commands). They go out as typed; the server's replies reach the status
// conversation like any other reply.

#include "core/irc/IRCClient.h"
#include "core/model/ClientCommand.h"
#include "core/platform/ASCII.h"

namespace velkin::irc {

Future<void> IRCClient::sendRaw(std::string line) {
    if (auto valid = model::ClientCommand::validateRawLine(line); !valid)
        return makeReadyFuture<void>(loop, valid.error());
    // A typed WHO waits for the wire like our own queries, so that its replies are shown
    // to the user instead of being taken for a roster refresh.
    const std::string_view command = std::string_view(line).substr(0, line.find(' '));
    if (platform::ascii::equalsIgnoringCase(command, "WHO")) return sendManualWho(std::move(line));
    if (!isEnabled || !isRegistered || !transport || !channelOpen)
        return makeReadyFuture<void>(loop, APIError{503, "The IRC network is not connected."});
    // A typed WHOIS goes to the lookup, so that its replies are gathered, not mistaken for
    // the answer to another lookup.
    if (platform::ascii::equalsIgnoringCase(command, "WHOIS")) {
        auto parsed = model::ClientCommand::parse("/" + line);
        if (!parsed) return makeReadyFuture<void>(loop, parsed.error());
        auto* lookup = parsed->as<model::ClientCommand::Whois>();
        if (!lookup) return makeReadyFuture<void>(loop, APIError{400, "Use WHOIS nickname nickname."});
        return whois(lookup->nickname).then([](const ircext::WhoisResult&) {});
    }
    // Never written as typed: it carries a password, and only goes out over TLS.
    if (platform::ascii::equalsIgnoringCase(command, "REGISTER")) return registerAccount(line);
    return write(std::move(line));
}

}  // namespace velkin::irc
