/*
 * Decides which device connections hold a place in a bounded table, and which one gives its place
 * up when room is short. A connection enters through `admit`, counted under its source and group;
 * `authorize` moves it from those counts to its device's, and `release` takes it out of whichever
 * it is in. `holders` records which side a ticket is on, so the counts and `ranking` must change
 * along with it.
 */
#include "core/access/DeviceAdmission.h"

#include <iterator>

namespace velkin::access {

std::optional<DeviceAdmission::Place> DeviceAdmission::admit(Peer peer) {
    // This cap applies even while places are free; a peer without a source skips it.
    if (peer.source && unauthorizedCount(*peer.source) >= hostShare) return std::nullopt;
    std::optional<Ticket> displaced;
    // If the largest group holds 3, a newcomer whose group holds 2 displaces that group's oldest
    // ticket, while one whose group also holds 3 is refused.
    if (holders.size() >= places) {
        // Only a group larger than the newcomer's gives way, so groups even out and never
        // trade places back and forth; authorized connections are in no group.
        if (ranking.empty() || groupCount(peer.group) >= ranking.begin()->first) return std::nullopt;
        displaced = ranking.begin()->second;
        release(*displaced);
    }
    auto ticket = ++lastTicket;
    // Counted before `peer` is moved into its holder, while its strings are still there to read.
    count(ticket, peer);
    holders.emplace(ticket, Holder{std::move(peer)});
    return Place{ticket, displaced};
}

std::optional<DeviceAdmission::Ticket> DeviceAdmission::authorize(Ticket ticket, const std::string& device) {
    auto found = holders.find(ticket);
    if (found == holders.end()) return std::nullopt;
    auto& holder = found->second;
    if (holder.device == device) return std::nullopt;
    if (holder.device)
        leaveDevice(ticket, *holder.device);
    else
        uncount(ticket, holder.peer);
    holder.device = device;
    auto& held = authorizedByDevice[device];
    held.insert(ticket);
    // With a `deviceShare` of 2 and tickets 4 and 6 held, authorizing 3 gives {3, 4, 6}, and 4
    // goes.
    if (held.size() <= deviceShare) return std::nullopt;
    // The connection being authorized is the one in use: it never gives way to itself.
    auto oldest = *held.begin() != ticket ? *held.begin() : *std::next(held.begin());
    release(oldest);
    return oldest;
}

void DeviceAdmission::release(Ticket ticket) {
    auto found = holders.find(ticket);
    if (found == holders.end()) return;
    if (found->second.device)
        leaveDevice(ticket, *found->second.device);
    else
        uncount(ticket, found->second.peer);
    // Erased last, because the calls above read the device or peer stored in this holder.
    holders.erase(found);
}

std::size_t DeviceAdmission::authorizedCount(const std::string& device) const {
    auto held = authorizedByDevice.find(device);
    return held == authorizedByDevice.end() ? 0 : held->second.size();
}

void DeviceAdmission::leaveDevice(Ticket ticket, const std::string& device) {
    auto held = authorizedByDevice.find(device);
    held->second.erase(ticket);
    if (held->second.empty()) authorizedByDevice.erase(held);
}

std::size_t DeviceAdmission::unauthorizedCount(const std::string& source) const {
    auto held = unauthorizedBySource.find(source);
    return held == unauthorizedBySource.end() ? 0 : held->second;
}

std::size_t DeviceAdmission::groupCount(const std::string& group) const {
    auto members = unauthorizedByGroup.find(group);
    return members == unauthorizedByGroup.end() ? 0 : members->second.size();
}

void DeviceAdmission::count(Ticket ticket, const Peer& peer) {
    if (peer.source) ++unauthorizedBySource[*peer.source];
    auto& members = unauthorizedByGroup[peer.group];
    // A rank is built from the group's size and oldest ticket, so the old one must go before the
    // set changes: adding 9 to {3, 7} replaces (2, 3) with (3, 3).
    if (!members.empty()) ranking.erase({members.size(), *members.begin()});
    members.insert(ticket);
    ranking.insert({members.size(), *members.begin()});
}

void DeviceAdmission::uncount(Ticket ticket, const Peer& peer) {
    if (peer.source) {
        auto held = unauthorizedBySource.find(*peer.source);
        if (--held->second == 0) unauthorizedBySource.erase(held);
    }
    auto found = unauthorizedByGroup.find(peer.group);
    auto& members = found->second;
    // Taking 3 out of {3, 7, 9} replaces (3, 3) with (2, 7); an emptied group keeps no rank.
    ranking.erase({members.size(), *members.begin()});
    members.erase(ticket);
    if (members.empty())
        unauthorizedByGroup.erase(found);
    else
        ranking.insert({members.size(), *members.begin()});
}

}  // namespace velkin::access
