#pragma once
// The channels the server put this connection in without a JOIN of ours that any membership
// took: services' joins after a SASL login or an IDENTIFY, the server's own on connect, an
// operator's SAJOIN.
//
// Those joins change nothing by themselves (no PART, no membership, no lines recorded), but a
// device may ask for such a channel later. Servers answer nothing to a JOIN of a channel one
// is in, so that join would wait out its confirmation while the channel's lines went
// unrecorded; the client asks here first, and a channel found here counts as joined at once.
// A channel is forgotten when the connection leaves it (its PART, forced or asked for, or a
// KICK of us), when a membership takes a JOIN of it, and all of them when the connection
// ends.
//
// At most `maximum` channels are held, above the channel limit of large networks. Past it a
// new channel is not remembered: a device's join of it sends its JOIN as for any channel.
// Keeping the earliest rather than the latest keeps a server that goes on joining us from
// pushing out the channels services joined at login.
//
// Names compare under the connection's case mapping at the time of the line; when it
// changes, the held names are folded again once, at most `maximum` of them.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/model/IRCCaseMapping.h"

namespace velkin::irc {

class IRCServerJoins {
public:
    static constexpr std::size_t maximum = 256;

    // An own JOIN of `channel` that no membership took and no forward leaves; false when it
    // is past the limit and not remembered.
    bool remember(std::string channel, model::IRCCaseMapping mapping);
    // A device asks for `channel`: true when the server has us in it, which the membership
    // takes over from here, so it is forgotten here.
    [[nodiscard]] bool take(std::string_view channel, model::IRCCaseMapping mapping);
    // The connection left `channel` (its PART or a KICK of us), or a membership took a JOIN
    // of it.
    void forget(std::string_view channel, model::IRCCaseMapping mapping);
    // The connection ended: the next one starts in no channel.
    void clear() { channels.clear(); }
    std::size_t size() const { return channels.size(); }

private:
    void foldUnder(model::IRCCaseMapping mapping);

    // The name as the server sent it, by its fold under `foldedWith`.
    std::unordered_map<std::string, std::string> channels;
    model::IRCCaseMapping foldedWith = model::IRCCaseMapping::rfc1459;
};

}  // namespace velkin::irc
