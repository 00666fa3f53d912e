#pragma once
// The places of the device connection table, and who may take one.
//
// Every admitted device connection holds a place until it closes. Until a paired device's
// token authorizes it, it also counts against its host, which may hold only its share of
// such connections, and against its network group. When every place is taken, a
// connection from a group that holds fewer unauthorized connections than the largest group
// takes the place of that group's oldest one; an authorized connection is never displaced
// by a stranger's or another device's. So hosts that fill the table with connections that
// never authorize (idle ones, stalled handshakes, headers sent a byte at a time) cannot keep
// out a device on another network: each newcomer takes a place from whoever holds the most. It does not help against an
// attacker with addresses in as many groups as there are places, nor a device in the
// attacker's own group.
//
// An authorized connection counts against its paired device instead, which holds at most
// its share of them: beyond it, the device's oldest connection gives its place to the
// newest. So one device that leaves requests open (a fault, or stale connections from a
// network it has left) keeps the rest of the places free for the others, and its own newest
// request is served rather than locked out by its older ones, which are the likeliest to
// be stale.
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

    DeviceAdmission(std::size_t places, std::size_t hostShare, std::size_t deviceShare)
        : places(places), hostShare(hostShare), deviceShare(deviceShare) {
        assert(deviceShare > 0);
    }

    // A place for a new connection from `peer`, or none when it must be refused.
    std::optional<Place> admit(Peer peer);
    // `device`'s token authorized the connection: it no longer counts against its host or
    // its group but against that device, and keeps its place until it closes unless a newer
    // connection of the same device takes it. Gives the connection that no longer holds a
    // place (the device's oldest, when it is over its share); the caller closes it.
    std::optional<Ticket> authorize(Ticket ticket, const std::string& device);
    // The connection closed. A ticket that holds no place (displaced, or released before) is
    // ignored.
    void release(Ticket ticket);

    std::size_t size() const { return holders.size(); }
    // Open connections from `source` that no paired device's token has authorized yet.
    std::size_t unauthorizedCount(const std::string& source) const;
    // Open connections that `device`'s token authorized.
    std::size_t authorizedCount(const std::string& device) const;

private:
    struct Holder {
        Peer peer;
        // The paired device whose token authorized it; none while it is unauthorized.
        std::optional<std::string> device;
    };
    // A group in the ranking: how many unauthorized connections it holds and its oldest one.
    using Rank = std::pair<std::size_t, Ticket>;
    // The largest group first; among groups of one size, the one holding the oldest connection.
    struct LargestFirst {
        bool operator()(const Rank& a, const Rank& b) const {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        }
    };

    std::size_t groupCount(const std::string& group) const;
    void count(Ticket ticket, const Peer& peer);
    void uncount(Ticket ticket, const Peer& peer);
    void leaveDevice(Ticket ticket, const std::string& device);

    std::size_t places;
    std::size_t hostShare;
    std::size_t deviceShare;
    Ticket lastTicket = 0;
    std::unordered_map<Ticket, Holder> holders;
    // Per host: its unauthorized connections; an entry leaves with the host's last one.
    std::unordered_map<std::string, std::size_t> unauthorizedBySource;
    // Per group: its unauthorized connections, oldest first; an entry leaves with its last one.
    std::unordered_map<std::string, std::set<Ticket>> unauthorizedByGroup;
    // One rank per entry of `unauthorizedByGroup`.
    std::set<Rank, LargestFirst> ranking;
    // Per device: its authorized connections, oldest first; an entry leaves with its last one.
    std::unordered_map<std::string, std::set<Ticket>> authorizedByDevice;
};

}  // namespace velkin::access
