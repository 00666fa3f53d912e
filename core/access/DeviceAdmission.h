#pragma once
// The places of the device connection table, and who may take one.
//
// Every admitted device connection holds a place until it closes. Until a paired device's
// token authorizes it, it also counts against its host, which may hold only its share of
// such connections, and against its network group. A newcomer always gets a place: from a
// host holding its whole share, it takes the place of that host's oldest unauthorized
// connection; when every place is taken, a connection from a group that holds fewer
// unauthorized connections than the largest group takes the place of that group's oldest
// one, and one from the largest group (or one as large) the place of its own group's
// oldest; an authorized connection is in no group and is never displaced by a stranger's.
// So hosts that fill the table with connections that never authorize (idle ones, stalled
// handshakes, headers sent a byte at a time) cannot keep out a device on another network:
// each newcomer takes a place from whoever holds the most. Nor can they keep out a device
// behind their own address or in their own group, whose connection is the newest there: it
// gives way only once as many newer ones came from that host (its share) or that group (as
// many as the group holds) before its token arrived, a flood faster than its handshake.
// Before its head is read a device's connection is a stranger's like any other: its address
// tells nothing of whose it is, and exempting the addresses devices use would exempt
// everyone who shares them, a flooding device included.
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

namespace velkin::access {

class DeviceAdmission {
public:
    // Issued in admission order: a smaller ticket is an older connection.
    using Ticket = std::uint64_t;

    struct Peer {
        // The host whose share the connection counts against; none for a connection that
        // has no address of its own (relay connections, which all come from the bridge).
        std::optional<std::string> source;
        // The network the connection came from, as `deviceGroup` names it.
        std::string group;
    };

    struct Place {
        Ticket ticket;
        // The connection whose place this is now. It no longer holds one; the caller closes it.
        std::optional<Ticket> displaced;
    };

    struct Limits {
        std::size_t places;
        // Unauthorized connections of one host.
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

    explicit DeviceAdmission(Limits limits) : limits(limits) {
        // Some place is always left to unauthorized connections, so a newcomer always finds
        // one to take.
        assert(limits.hostShare > 0 && limits.deviceShare > 0 && limits.devicePlaces < limits.places);
    }

    // A place for a new connection from `peer`, maybe another's (`displaced`), as above.
    Place admit(Peer peer);
    // `device`'s token authorized the connection for `request`: it no longer counts against
    // its host or its group but against that device, and keeps its place until it closes
    // unless another device's or its own newer connection takes it, as above. A ticket that
    // holds no place, or is authorized by that device already, changes nothing.
    Authorization authorize(Ticket ticket, const std::string& device,
                            api::DeviceRequestKind request = api::DeviceRequestKind::other);
    // The connection closed. A ticket that holds no place (displaced, or released before) is
    // ignored.
    void release(Ticket ticket);

    std::size_t size() const { return holders.size(); }
    // Open connections from `source` that no paired device's token has authorized yet.
    std::size_t unauthorizedCount(const std::string& source) const;
    // Open connections that `device`'s token authorized.
    std::size_t authorizedCount(const std::string& device) const;
    // Open connections that any device's token authorized.
    std::size_t authorizedCount() const { return authorizedByDevice.total(); }

private:
    struct Holder {
        Peer peer;
        // The paired device whose token authorized it; none while it is unauthorized.
        std::optional<std::string> device;
        api::DeviceRequestKind request = api::DeviceRequestKind::other;
    };

    // Tickets by name (a group's unauthorized connections, a device's authorized ones),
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
    // Per host: its unauthorized connections, oldest first; an entry leaves with the host's
    // last one.
    std::unordered_map<std::string, std::set<Ticket>> unauthorizedBySource;
    Ranked unauthorizedByGroup;
    Ranked authorizedByDevice;
};

}  // namespace velkin::access
