#include "core/api/ConnectionAdmission.h"

#include <cassert>
#include <iterator>

namespace velkin::api {

ConnectionAdmission::Place ConnectionAdmission::admit(const std::string& host) {
    std::optional<Ticket> displaced;
    if (holders.size() >= limits.places) {
        // The devices never hold every place, so some connection is unauthorized. A host over
        // its share pays for its own arrivals with its own oldest, so however fast it opens
        // them it never reaches another host's; the largest goes first, so hosts over their
        // share even out rather than the slower ones among them giving way to the fastest.
        assert(!unauthorized.empty());
        auto largest = unauthorizedByHost.largest();
        displaced = largest && largest->first > limits.hostShare ? largest->second : *unauthorized.begin();
        release(*displaced);
    }
    auto ticket = ++lastTicket;
    unauthorized.insert(ticket);
    unauthorizedByHost.add(host, ticket);
    holders.emplace(ticket, Holder{.host = host});
    return Place{ticket, displaced};
}

ConnectionAdmission::Authorization ConnectionAdmission::authorize(Ticket ticket, const std::string& device,
                                                          api::DeviceRequestKind request) {
    auto found = holders.find(ticket);
    if (found == holders.end()) return {};
    auto& holder = found->second;
    if (holder.device == device) return {};
    uncount(ticket, holder);
    holder.device = device;
    holder.request = request;
    authorizedByDevice.add(device, ticket);
    auto giving = makeRoomFor(ticket, device);
    if (!giving) return {};
    release(*giving);
    if (*giving == ticket) return {.refused = true};
    return {.displaced = giving};
}

std::optional<ConnectionAdmission::Ticket> ConnectionAdmission::makeRoomFor(Ticket ticket, const std::string& device) const {
    const auto own = authorizedByDevice.count(device);
    if (own > limits.deviceShare) return ownOldest(ticket, device);
    if (authorizedByDevice.total() <= limits.devicePlaces) return std::nullopt;
    // Only a device holding more than this one now does gives way to it, so devices even out
    // and never trade places back and forth.
    auto [most, oldest] = *authorizedByDevice.largest();
    if (most > own) return oldest;
    if (own > 1) return ownOldest(ticket, device);
    return ticket;
}

ConnectionAdmission::Ticket ConnectionAdmission::ownOldest(Ticket ticket, const std::string& device) const {
    const auto& own = *authorizedByDevice.find(device);
    // The connection being authorized is the one in use: it never gives way to its own
    // device's older ones.
    auto oldest = *own.begin() != ticket ? *own.begin() : *std::next(own.begin());
    auto isLongPoll = [&](Ticket held) { return holders.at(held).request == api::DeviceRequestKind::longPoll; };
    return isLongPoll(ticket) && isLongPoll(oldest) ? ticket : oldest;
}

void ConnectionAdmission::release(Ticket ticket) {
    auto found = holders.find(ticket);
    if (found == holders.end()) return;
    uncount(ticket, found->second);
    holders.erase(found);
}

std::size_t ConnectionAdmission::unauthorizedCount(const std::string& host) const {
    return unauthorizedByHost.count(host);
}

std::size_t ConnectionAdmission::authorizedCount(const std::string& device) const {
    return authorizedByDevice.count(device);
}

void ConnectionAdmission::uncount(Ticket ticket, const Holder& holder) {
    if (holder.device) return authorizedByDevice.remove(*holder.device, ticket);
    unauthorized.erase(ticket);
    unauthorizedByHost.remove(holder.host, ticket);
}

// MARK: ranked tickets

void ConnectionAdmission::Ranked::add(const std::string& name, Ticket ticket) {
    auto& held = members[name];
    if (!held.empty()) ranking.erase({held.size(), *held.begin()});
    held.insert(ticket);
    ranking.insert({held.size(), *held.begin()});
    ++all;
}

void ConnectionAdmission::Ranked::remove(const std::string& name, Ticket ticket) {
    auto found = members.find(name);
    auto& held = found->second;
    ranking.erase({held.size(), *held.begin()});
    held.erase(ticket);
    --all;
    if (held.empty())
        members.erase(found);
    else
        ranking.insert({held.size(), *held.begin()});
}

const std::set<ConnectionAdmission::Ticket>* ConnectionAdmission::Ranked::find(const std::string& name) const {
    auto found = members.find(name);
    return found == members.end() ? nullptr : &found->second;
}

std::size_t ConnectionAdmission::Ranked::count(const std::string& name) const {
    auto held = find(name);
    return held ? held->size() : 0;
}

std::optional<ConnectionAdmission::Ranked::Rank> ConnectionAdmission::Ranked::largest() const {
    if (ranking.empty()) return std::nullopt;
    return *ranking.begin();
}

}  // namespace velkin::api
