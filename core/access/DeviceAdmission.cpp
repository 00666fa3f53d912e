#include "core/access/DeviceAdmission.h"

namespace velkin::access {

std::optional<DeviceAdmission::Place> DeviceAdmission::admit(Peer peer) {
    if (peer.source && unauthorizedCount(*peer.source) >= hostShare) return std::nullopt;
    std::optional<Ticket> displaced;
    if (holders.size() >= places) {
        // Only a group larger than the newcomer's gives way, so groups even out and never
        // trade places back and forth; authorized connections are in no group.
        if (ranking.empty() || groupCount(peer.group) >= ranking.begin()->first) return std::nullopt;
        displaced = ranking.begin()->second;
        release(*displaced);
    }
    auto ticket = ++lastTicket;
    count(ticket, peer);
    holders.emplace(ticket, Holder{std::move(peer)});
    return Place{ticket, displaced};
}

void DeviceAdmission::authorize(Ticket ticket) {
    auto found = holders.find(ticket);
    if (found == holders.end() || !found->second.unauthorized) return;
    found->second.unauthorized = false;
    uncount(ticket, found->second.peer);
}

void DeviceAdmission::release(Ticket ticket) {
    auto found = holders.find(ticket);
    if (found == holders.end()) return;
    if (found->second.unauthorized) uncount(ticket, found->second.peer);
    holders.erase(found);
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
    ranking.erase({members.size(), *members.begin()});
    members.erase(ticket);
    if (members.empty())
        unauthorizedByGroup.erase(found);
    else
        ranking.insert({members.size(), *members.begin()});
}

}  // namespace velkin::access
