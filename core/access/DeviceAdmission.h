#pragma once
// The places of the device connection table, and who may take one.
//
// Every admitted device connection holds a place until it closes. The connections that
// paired devices' tokens authorized hold at most `devicePlaces` of them, so at least
// U = places - devicePlaces are always left to connections on their way to authorization
// (a handshake and a head). A newcomer always gets a place: when every place is taken, the
// oldest unauthorized connection, wherever it came from, gives its place up. So an
// unauthorized connection keeps its place until at least U connections came after it: when
// it gives way, the other unauthorized connections, at least U - 1, are all newer, and so
// is the newcomer. With r arriving a second it keeps its place for at least U / r seconds,
// whatever hosts or networks they come from, its own included, and a device whose handshake
// and head take less than that is let in. Nothing here looks at addresses: before its head a
// device's connection is a stranger's like any other, and a rule that tells networks apart
// is beaten by spreading over more of them, or shuts out a household whose devices share one.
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

    struct Place {
        Ticket ticket;
        // The connection whose place this is now. It no longer holds one; the caller closes it.
        std::optional<Ticket> displaced;
    };

    struct Limits {
        std::size_t places;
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
        assert(limits.deviceShare > 0 && limits.devicePlaces < limits.places);
    }

    // A place for a new connection, maybe another's (`displaced`), as above.
    Place admit();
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
    // Open connections that `device`'s token authorized.
    std::size_t authorizedCount(const std::string& device) const;
    // Open connections that any device's token authorized.
    std::size_t authorizedCount() const { return authorizedByDevice.total(); }

private:
    struct Holder {
        // The paired device whose token authorized it; none while it is unauthorized.
        std::optional<std::string> device;
        api::DeviceRequestKind request = api::DeviceRequestKind::other;
    };

    // Tickets by name (a device's authorized connections),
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
    // Unauthorized connections, oldest first.
    std::set<Ticket> unauthorized;
    Ranked authorizedByDevice;
};

}  // namespace velkin::access
