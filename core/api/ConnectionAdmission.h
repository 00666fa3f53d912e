#pragma once
// The places of a listener's connection table, and who may take one: the device listeners'
// (their connections authorized by paired devices' tokens) and the administrator listener's,
// where every connection comes from one host, loopback, and the administrator is the one
// device, so that its long polls never take every place and a short request (`velkin status`)
// always finds one. Below, in the device listeners' words.
//
// Every admitted device connection holds a place until it closes. The connections that
// paired devices' tokens authorized hold at most `devicePlaces` of them, so at least
// U = places - devicePlaces are always left to connections on their way to authorization
// (a handshake and a head). Until its token authorizes it, a connection also counts against
// its host (an IPv4 address, an IPv6 /64, as the listener names it), whose share is
// `hostShare`. A newcomer always gets a place: when every place is taken, the host holding
// the most unauthorized connections gives its own oldest one up if it holds more than its
// share; otherwise the oldest unauthorized connection, wherever it came from, does.
//
// So a connection whose host holds no more than its share is never pushed out while any
// host holds more: one host, at whatever rate, only ever displaces its own. When none does,
// the oldest gives way, so it keeps its place until at least U connections came after it:
// the other unauthorized connections, at least U - 1, are all newer, and so is the newcomer.
// With r arriving a second it keeps its place for at least U / r seconds, however the
// arrivals are spread. A connection of a host over its share gives way only as its host's
// oldest, so only after at least a share of newer ones from that host: all the others its
// host holds, which for a host flooding alone are about U, so a device behind the flooding
// address keeps U / r as well. The rule tells hosts apart, never networks: a household behind one address
// is one host and holds far fewer than a share, and a network of many hosts is a spread
// flood, which oldest-first serves; grouping networks would shut out a device in the
// flooding network, and is beaten by spreading over more of them.
//
// An authorized connection counts against its paired device instead, which holds at most
// its share of them: beyond it, the device's oldest connection gives its place to the
// newest, so a device's newest request is served rather than locked out by its older ones,
// which are the likeliest to be stale. The devices together hold at most `devicePlaces`,
// fewer than the table, so that a connection on its way to authorization (a handshake and a
// head) always finds room whatever the devices hold. When they hold all of those, a newly
// authorized connection takes the place of the oldest connection of the device holding the
// most, if that device holds more than the newcomer's will; otherwise of its own device's
// oldest; and a device's first connection that finds every device holding no more than one
// gives its own place up. So places even out among the devices holding them: with n devices,
// one holding no more than devicePlaces / n is never displaced by another, and a device
// without a place gets one while any other holds two.
//
// A long poll never takes the place of a long poll of its own device: it gives its own place
// up instead. A displaced poll is answered at once, and its device, polling again at once,
// would displace its next poll, and so on in a loop as fast as the device can ask; refused,
// the device waits as its refusal tells it to before it asks again.
//
// Plain bookkeeping, no sockets: the caller closes what is refused or displaced. Each call
// costs a few lookups in structures no larger than the table.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/api/DeviceAccess.h"

namespace velkin::api {

class ConnectionAdmission {
public:
    // Issued in admission order: a smaller ticket is an older connection.
    using Ticket = std::uint64_t;

    struct Place {
        Ticket ticket;
        // The connection whose place this is now. It no longer holds one; the caller closes it.
        std::optional<Ticket> displaced;
    };

    struct Limits {
        std::size_t places;
        // Unauthorized connections one host may hold before the table being full makes it
        // give up its own oldest.
        std::size_t hostShare;
        // Authorized connections of one device.
        std::size_t deviceShare;
        // Authorized connections of all devices together; fewer than `places`.
        std::size_t devicePlaces;
    };

    // What authorizing a connection did to the places.
    struct Authorization {
        // The connection that gave its place up for this one; the caller answers and closes it.
        std::optional<Ticket> displaced;
        // The connection found no place, or would have taken a long poll's of its own device,
        // and gave its own up; the caller answers and closes it.
        bool refused = false;
    };

    explicit ConnectionAdmission(Limits limits) : limits(limits) {
        // Some place is always left to unauthorized connections, so a newcomer always finds
        // one to take.
        assert(limits.deviceShare > 0 && limits.devicePlaces < limits.places);
        assert(limits.hostShare > 0);
    }

    // A place for a new connection from `host`, maybe another's (`displaced`), as above.
    Place admit(const std::string& host);
    // `device`'s token authorized the connection for `request`: it no longer gives way to
    // newcomers and counts against that device, and keeps its place until it closes
    // unless another device's or its own newer connection takes it, as above. A ticket that
    // holds no place, or is authorized by that device already, changes nothing.
    Authorization authorize(Ticket ticket, const std::string& device,
                            api::DeviceRequestKind request = api::DeviceRequestKind::other);
    // The connection closed. A ticket that holds no place (displaced, or released before) is
    // ignored.
    void release(Ticket ticket);

    std::size_t size() const { return holders.size(); }
    std::size_t places() const { return limits.places; }
    // Open connections that no paired device's token has authorized yet.
    std::size_t unauthorizedCount() const { return unauthorized.size(); }
    // Open connections from `host` that no paired device's token has authorized yet.
    std::size_t unauthorizedCount(const std::string& host) const;
    // Open connections that `device`'s token authorized.
    std::size_t authorizedCount(const std::string& device) const;
    // Open connections that any device's token authorized.
    std::size_t authorizedCount() const { return authorizedByDevice.total(); }

private:
    struct Holder {
        // The host it came from; counted only while it is unauthorized.
        std::string host;
        // The paired device whose token authorized it; none while it is unauthorized.
        std::optional<std::string> device;
        api::DeviceRequestKind request = api::DeviceRequestKind::other;
    };

    // Tickets by name (a host's unauthorized connections, a device's authorized ones),
    // ranked by how many each name holds. An entry leaves with its last ticket.
    class Ranked {
    public:
        // How many a name holds, and its oldest ticket.
        using Rank = std::pair<std::size_t, Ticket>;

        void add(const std::string& name, Ticket ticket);
        void remove(const std::string& name, Ticket ticket);
        // The tickets of `name`, oldest first; none when it holds none.
        const std::set<Ticket>* find(const std::string& name) const;
        std::size_t count(const std::string& name) const;
        // The name holding the most; among those of one size, the one holding the oldest
        // ticket. None when no name holds any.
        std::optional<Rank> largest() const;
        std::size_t total() const { return all; }

    private:
        struct LargestFirst {
            bool operator()(const Rank& a, const Rank& b) const {
                return a.first != b.first ? a.first > b.first : a.second < b.second;
            }
        };
        std::unordered_map<std::string, std::set<Ticket>> members;
        // One rank per entry of `members`.
        std::set<Rank, LargestFirst> ranking;
        std::size_t all = 0;
    };

    void uncount(Ticket ticket, const Holder& holder);
    // Which connection gives its place up now that `device` authorized `ticket`; none when
    // nothing need, `ticket` itself when it finds no place or would take a long poll's of
    // its own device.
    std::optional<Ticket> makeRoomFor(Ticket ticket, const std::string& device) const;
    // The place of `device`'s oldest connection but `ticket`, or `ticket`'s own when both are
    // long polls.
    Ticket ownOldest(Ticket ticket, const std::string& device) const;

    Limits limits;
    Ticket lastTicket = 0;
    std::unordered_map<Ticket, Holder> holders;
    // Unauthorized connections, oldest first, and by host.
    std::set<Ticket> unauthorized;
    Ranked unauthorizedByHost;
    Ranked authorizedByDevice;
};

}  // namespace velkin::api
