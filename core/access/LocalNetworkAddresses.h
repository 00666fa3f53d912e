#pragma once
// The computer's own addresses that a phone on the same Wi-Fi or Ethernet can reach: the
// private and link-local IPv4 addresses of interfaces that are up, neither loopback nor
// point-to-point, and not tunnels, VPNs or container and VM bridges.
//
// The nearby and direct listeners bind to one of these rather than to every interface, so
// a bouncer on a laptop never answers on a VPN or a public address. The order is stable
// (by interface name, then address) so the automatic choice does not wander between
// passes.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/JSONFwd.h"

namespace velkin::access {

struct LocalNetworkAddress {
    std::string address;  // dotted-decimal IPv4
    std::string name;     // the interface's name

    bool operator==(const LocalNetworkAddress&) const = default;
    boost::json::value toJSON() const;
};

using LocalNetworkAddressProvider = std::function<std::vector<LocalNetworkAddress>()>;

// One entry of the system's interface list, as far as the choice needs it.
struct SystemInterfaceAddress {
    std::string name;
    unsigned flags = 0;                  // IFF_* bits
    std::optional<std::string> address;  // numeric IPv4 text; none for other families
};

// The usable addresses among `entries`, first interface winning a shared address, sorted.
std::vector<LocalNetworkAddress> usableLocalAddresses(const std::vector<SystemInterfaceAddress>& entries);

// The system's usable addresses now; empty when the system cannot list its interfaces.
std::vector<LocalNetworkAddress> localNetworkAddresses();

// The address to use: `preserving` while it is still listed, otherwise the first that is
// not link-local, otherwise the first.
std::optional<std::string> preferredLocalAddress(const std::vector<LocalNetworkAddress>& addresses,
                                                 const std::optional<std::string>& preserving);

}  // namespace velkin::access
