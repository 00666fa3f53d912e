/*
 * Picks the computer's addresses that nearby devices can connect to. localNetworkAddresses()
 * copies the system's interface list into plain entries and hands them to usableLocalAddresses(),
 * which filters them, drops repeats and sorts; preferredLocalAddress() then chooses one address
 * from such a list. The filtering and the choice make no system call and share no state, so the
 * same entries give the same answer.
 */
#include "core/access/LocalNetworkAddresses.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/json.hpp>

namespace velkin::access {

namespace {

// Tunnels, VPNs and virtual links; then Linux container and VM bridges, which carry
// private addresses no phone can reach and would otherwise sort before eth0, enp… and wlp….
constexpr std::array<std::string_view, 24> excludedInterfacePrefixes = {
    "utun",   "tun",  "tap",     "wg",  "tailscale", "ipsec", "ppp",  "zt",    "feth",  "awdl", "llw",   "docker",
    "br-",    "veth", "virbr",   "vnet", "lxcbr",    "lxdbr", "podman", "cni", "flannel", "cali", "kube", "vxlan"};

// A prefix match, so `tun` covers tun0 and tun1; `br-` needs its dash, which leaves an interface
// called br0 in the list.
bool excludedInterface(std::string_view name) {
    return std::ranges::any_of(excludedInterfacePrefixes, [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The four numbers of a dotted address, read as the choice reads them: empty pieces and
// pieces that are not numbers are dropped.
std::vector<long> addressParts(std::string_view text) {
    // Since bad pieces vanish instead of failing, the caller has to check the count: `10.0.x.5`
    // gives {10, 0, 5}, three numbers, and acceptedRange() refuses it.
    std::vector<long> parts;
    while (!text.empty()) {
        auto dot = text.find('.');
        auto piece = text.substr(0, dot);
        long value = 0;
        if (!piece.empty()) {
            auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (error == std::errc{} && end == piece.data() + piece.size()) parts.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

bool acceptedRange(std::string_view text) {
    auto parts = addressParts(text);
    if (parts.size() != 4) return false;
    long a = parts[0], b = parts[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

}  // namespace

boost::json::value LocalNetworkAddress::toJSON() const { return boost::json::object{{"address", address}, {"name", name}}; }

std::vector<LocalNetworkAddress> usableLocalAddresses(const std::vector<SystemInterfaceAddress>& entries) {
    std::vector<LocalNetworkAddress> usable;
    for (const auto& entry : entries) {
        if (!entry.address || !(entry.flags & IFF_UP) || (entry.flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
        if (excludedInterface(entry.name) || !acceptedRange(*entry.address)) continue;
        if (std::ranges::any_of(usable, [&](const auto& known) { return known.address == *entry.address; })) continue;
        usable.push_back(LocalNetworkAddress{*entry.address, entry.name});
    }
    // Names compare as text, so eth10 comes before eth2; what matters is that the order does not
    // change between calls.
    std::ranges::sort(usable, [](const auto& left, const auto& right) {
        return std::tie(left.name, left.address) < std::tie(right.name, right.address);
    });
    return usable;
}

std::vector<LocalNetworkAddress> localNetworkAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<SystemInterfaceAddress> entries;
    for (auto* entry = list; entry; entry = entry->ifa_next) {
        SystemInterfaceAddress found{entry->ifa_name ? entry->ifa_name : "", entry->ifa_flags, std::nullopt};
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            std::array<char, 1025> host{};
            if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            found.address = host.data();
        }
        // An entry of another address family goes in without an address, and
        // usableLocalAddresses() drops it.
        entries.push_back(std::move(found));
    }
    // The entries hold their own copies of names and addresses, so the list can be freed before
    // they are used.
    freeifaddrs(list);
    return usableLocalAddresses(entries);
}

std::optional<std::string> preferredLocalAddress(const std::vector<LocalNetworkAddress>& addresses,
                                                 const std::optional<std::string>& preserving) {
    if (preserving && std::ranges::any_of(addresses, [&](const auto& entry) { return entry.address == *preserving; }))
        return preserving;
    if (addresses.empty()) return std::nullopt;
    // With only 169.254 addresses listed the search finds none, and the first of them is returned.
    auto routable = std::ranges::find_if(addresses, [](const auto& entry) { return !entry.address.starts_with("169.254."); });
    return routable != addresses.end() ? routable->address : addresses.front().address;
}

}  // namespace velkin::access
