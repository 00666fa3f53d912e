#pragma once
// The own lines of one connection that were written and that the server has not yet shown it
// read, whether or not it echoes own messages. A write that succeeded only put the line into
// the socket: a link that died silently takes every line written after its death, and the
// connection learns of it only when the heartbeat gives up, a minute or two later. When the
// connection ends, the lines still here are the ones nobody knows arrived.
//
// The server reads a connection's lines in order and answers them in order, so any answer
// to a line shows that it and every line written before it arrived: its echo or refusal, and
// the PONG of a heartbeat PING written after it. A line leaves at the first such answer. One
// whose echo never comes (a channel that drops it without a word), and every line on a server
// that does not echo, leaves at the next answer to a later line or the next PONG, within two
// heartbeats on a live link: the heartbeat alone keeps what is followed to the lines of the
// last two minutes.
//
// A line whose write had not been seen to end when its connection ended is held apart until
// it is: its send learns then that the connection ended first.
//
// At most `maximumLines` are followed; beyond that the oldest is let go as if answered.
// No input or output and no clock; the connection calls it on its loop.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/irc/MessageWriteOutcome.h"
#include "core/platform/Crypto.h"

namespace velkin::irc {

class IRCLinesInFlight {
public:
    static constexpr std::size_t maximumLines = 512;

    // An own line is handed to the transport, behind every line handed over before it.
    void handedOver(const platform::UUID& token, std::int64_t messageId, std::string scope);
    // Its write ended: written whole, or not (then it is forgotten: its send tells of it).
    void writeEnded(const platform::UUID& token, bool written);
    // The server answered this line (its echo or its refusal): it and every line handed over
    // before it arrived. A token not followed changes nothing.
    void answered(const platform::UUID& token);
    // A heartbeat PING is handed to the transport behind the lines handed over so far.
    void pinged();
    // Its PONG came: those lines arrived.
    void ponged();

    // The connection ended: the lines written whole that no answer showed arrived, oldest
    // first. Nothing is followed afterwards; the lines whose write had not ended are held
    // apart (replacing those held at the previous end).
    std::vector<UnconfirmedMessage> connectionEnded();
    // The write of a line handed over on a connection that has ended since was seen to end:
    // whether that connection ended with the line in flight. True once per line.
    bool endedInFlight(const platform::UUID& token);

    std::size_t size() const { return lines.size(); }

private:
    struct Line {
        platform::UUID token;
        UnconfirmedMessage message;
        bool written = false;
    };

    // Lets go of every line handed over up to `order`.
    void arrivedThrough(std::uint64_t order);

    std::map<std::uint64_t, Line> lines;              // by order of handing over
    std::map<platform::UUID, std::uint64_t> orders;  // each followed line's place
    std::uint64_t handed = 0;
    std::optional<std::uint64_t> pingedBehind;  // the last line handed over before the PING
    std::set<platform::UUID> unsettledAtEnd;
};

}  // namespace velkin::irc
