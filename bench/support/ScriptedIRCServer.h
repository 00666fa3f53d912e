// A scripted IRC server on 127.0.0.1 for floods of synthetic users: many client
// connections at once, on a thread of its own, so that the benchmark can time the daemon
// from outside while the server keeps up with it.
//
// It registers every client (CAP LS 302, NICK and USER, the welcome, one ISUPPORT line) and
// answers what the daemon asks on its own: PING, JOIN (the channel's members in 353 lines
// and 366), NAMES, WHO and WHOX (354 or 352 lines and 315), MONITOR (730 for every nickname,
// or 731), MODE of a channel, PART and WHOIS. JOIN and WHO can be held instead, for the
// benchmark to answer them when it starts its clock. Everything else the daemon sends is
// counted and ignored. The benchmark writes what synthetic users do with `send`, and
// `roundTrip` waits until the daemon has read everything before a PING of its own.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkin::bench {

class ScriptedIRCServer {
public:
    struct Options {
        // After "CAP * LS :"; every requested one is acknowledged.
        std::string capabilities = "multi-prefix userhost-in-names";
        std::string isupport =
            "CASEMAPPING=rfc1459 CHANTYPES=# PREFIX=(ov)@+ CHANMODES=beI,k,l,imnpst NETWORK=ScaleNet NICKLEN=32 "
            "WHOX MONITOR=1000";
        // The members of a channel besides the client, as nicknames; their user and host
        // are made from the nickname (see `userMask`).
        std::function<std::vector<std::string>(const std::string& channel)> members;
        // Whether MONITOR additions are answered online (730) or offline (731).
        bool monitorOnline = true;
        // Held requests wait for `answerJoins` and `answerWho`.
        bool holdJoins = false;
        bool holdWho = false;
    };

    struct HeldRequest {
        std::size_t connection = 0;
        std::string line;  // as the client sent it
    };

    explicit ScriptedIRCServer(Options options);
    ~ScriptedIRCServer();
    ScriptedIRCServer(const ScriptedIRCServer&) = delete;
    ScriptedIRCServer& operator=(const ScriptedIRCServer&) = delete;

    std::uint16_t port() const;

    // "nick!~nick@nick.users.scale"
    static std::string userMask(const std::string& nick);

    // Connections in accept order; a connection keeps its number when it closes.
    std::size_t connectionCount() const;
    std::size_t registeredCount() const;
    std::string nickOf(std::size_t connection) const;
    // Channels answered with 366 after a JOIN, over every connection.
    std::size_t joinedCount() const;
    std::size_t linesReceived() const;
    std::size_t whoRequests() const;
    // Nicknames the client added to its MONITOR list.
    std::size_t monitoredCount() const;

    // Waits (real time) until `condition` holds; it is checked whenever the server has read
    // something, and at least every 50 ms.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit);

    // Queues raw bytes (CR LF included) for one connection.
    void send(std::size_t connection, std::string bytes);
    // Sends "PING :<token>" behind everything queued and waits for its PONG: the daemon has
    // read and handled what came before.
    bool roundTrip(std::size_t connection, std::chrono::milliseconds limit);

    // Held JOIN and WHO lines, taken out of the server.
    std::vector<HeldRequest> takeHeldJoins();
    std::vector<HeldRequest> takeHeldWho();
    // The answers the server would have given at once.
    void answerJoin(const HeldRequest& request);
    void answerWho(const HeldRequest& request);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace velkin::bench
