#pragma once
// One TCP or TLS connection to an IRC server, framed into lines.
//
// The IRC client makes one transport per connection attempt and owns it; the transport
// reports through the events it was opened with, on the loop. Once the owner closes it (or
// drops it), no event is delivered any more, even for work already under way, so an owner
// may close or drop the transport from inside one of its own events. `open` gives the
// socket transport; a peer scripted in the same process (the connection's fuzzer) is
// another implementation of this interface. Asio and OpenSSL stay in the .cpp: the
// client's header is included widely.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/irc/IdentResponder.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/platform/TLSClientContext.h"

namespace velkin::irc {

// The daemon's TLS client settings, shared by every IRC connection.
using platform::TLSClientContext;

class IRCTransport {
public:
    // Lines of one read delivered per turn of the loop: a read full of short lines would
    // otherwise hold the loop for all of them.
    static constexpr std::size_t linesPerTurn = 128;
    // Nor may a few lines that each cost much (a quit from thousands of channels): a turn
    // ends after the line that spends this much of the loop's time.
    static constexpr platform::Duration turnBudget = std::chrono::milliseconds(10);

    // What is left of one line's handling when it did not fit in the turn (a quit from thousands
    // of channels): called once on each later turn, before any later line is delivered, until it
    // gives true. Empty when the line was handled in full.
    using LineRest = std::function<bool()>;

    struct Endpoint {
        std::string host;
        std::uint16_t port = 0;
        bool tls = false;
    };

    struct Events {
        // The TCP connection is up (before any TLS handshake), between these endpoints.
        std::function<void(const IdentAddress& local, int localPort, const IdentAddress& remote, int remotePort)>
            tcpConnected;
        // The TCP connection (and the TLS handshake, when used) succeeded.
        std::function<void()> connected;
        // One line without its line end, repaired to UTF-8; gives the rest of its handling, if any.
        std::function<LineRest(std::string line)> line;
        // The connection failed or ended; nothing follows. The connect errors (refused,
        // unreachable, time-out, certificate) come before `connected`, the rest after it.
        std::function<void(APIError error)> failed;
        // Wraps the delivery of the lines of one read (at most `linesPerTurn` of them), so
        // that the owner can handle them as one group, with other connections' reads of the
        // same turn if it likes: it must call `deliver` exactly once, now or on a later turn;
        // `deliver` gives the number of lines it delivered. Nothing more is read until the
        // read's lines are all delivered. Unset: lines are delivered directly.
        std::function<void(std::function<std::size_t()> deliver)> lineGroup;
    };

    // Starts connecting at once. `connectTimeout` bounds name resolution, the TCP connect
    // and the TLS handshake together. A TLS endpoint needs `tls`.
    static std::unique_ptr<IRCTransport> open(platform::Loop& loop, std::shared_ptr<TLSClientContext> tls,
                                              Endpoint endpoint, platform::Duration connectTimeout,
                                              Events events);
    // Opens one attempt's transport in place of `open`; its events follow the same rules.
    using Opener = std::function<std::unique_ptr<IRCTransport>(const Endpoint& endpoint, Events events)>;

    virtual ~IRCTransport() = default;  // closes at once
    IRCTransport(const IRCTransport&) = delete;
    IRCTransport& operator=(const IRCTransport&) = delete;

    // Writes the line followed by CR LF; the future settles when it has gone out, or fails
    // with 503 when the connection cannot take it. Writes go out in call order. The line is
    // not checked: callers compose and validate their lines.
    virtual platform::Future<void> write(std::string line) = 0;

    // Closes both directions now; no event follows.
    virtual void close() = 0;
    // No event follows; the lines already written still go out, then the connection
    // closes, and at the latest after `deadline`, so a peer that stopped reading cannot
    // hold the socket open.
    virtual void closeAfterWrites(platform::Duration deadline) = 0;

protected:
    IRCTransport() = default;
};

// Whether the host is an IPv4 or IPv6 address literal (such a host gets no server name).
bool isAddressLiteral(const std::string& host);

}  // namespace velkin::irc
