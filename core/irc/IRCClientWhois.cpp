// IRCClient: WHOIS lookups of the user. The lookup gathers the replies; the connection
// checks the request and writes the line.

#include <cassert>

#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"

namespace velkin::irc {

// Created on first use; until then `route` finds no tracker and its WHOIS step passes lines by.
ircext::WhoisLookup& IRCClient::whoisLookup() {
    if (!whoisTracker) whoisTracker = std::make_unique<ircext::WhoisLookup>(loop, config.id);
    return *whoisTracker;
}

// Refusals come back as ready futures. The nickname is checked first, so a malformed one gets its
// validation error even while offline.
Future<ircext::WhoisResult> IRCClient::whois(const std::string& nickname) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError error) { return makeReadyFuture<ircext::WhoisResult>(loop, std::move(error)); };
    if (auto valid = model::Validation::nickname(nickname); !valid) return refuse(valid.error());
    if (!connectionUsable()) return refuse(APIError{503, "Connect this network before looking up a nickname."});
    auto begun = whoisLookup().begin(nickname, mapping);
    if (!begun) return refuse(begun.error());
    if (begun->send) {
        // The nickname goes out twice, as in "WHOIS bob bob": the first names the server to ask,
        // the user's own, which knows the idle time.
        write("WHOIS " + nickname + " " + nickname)
            .onSettled([this, token = std::weak_ptr<const bool>(life), g = currentGeneration,
                        query = begun->query](Status written) {
                // The token is tested before `currentGeneration`, since reading a member of a
                // destroyed client would be undefined behaviour.
                if (written || token.expired() || currentGeneration != g) return;
                whoisLookup().writeFailed(query);
            });
    }
    return std::move(begun->result);
}

}  // namespace velkin::irc
