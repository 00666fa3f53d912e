#pragma once
// How the write of a device's stored message ended. Only the server's refusal is final:
// after any other ending nobody knows whether the message arrived, and it is never written
// again. What a device is told of it is the service's choice.

#include <cstdint>
#include <string>

namespace velkin::irc {

enum class MessageWriteOutcome {
    written,          // written whole; with echo-message, a batch also echoed back
    refusedByServer,  // the server answered the batch with FAIL or an error numeric
    unconfirmed,      // a batch began to go out and nothing confirmed it: its echo did not
                      // come in time, or the connection was reset first; or a line
                      // whose connection ended before its write was seen to end
    notWritten,       // refused before writing, or writing broke off at a line that could not go
    // Never went out, for certain: it still waited in the connection's own queue when the
    // connection ended (and is not written on the next one).
    neverWritten,
    queueFull,  // refused before writing: `IRCWritePacer::maximumWaiting` lines waited already
};

// A device's stored message written whole on a connection that ended before the server
// showed it had the line: no echo, no refusal, no answer to a line written after it.
struct UnconfirmedMessage {
    std::int64_t localMessageId = 0;
    std::string scope;
};

}  // namespace velkin::irc
