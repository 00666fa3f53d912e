// Which of the computer's interface addresses a phone may be sent to, and which is chosen.

#include "core/access/LocalNetworkAddresses.h"

#include <net/if.h>

#include <gtest/gtest.h>

namespace {

using velkin::access::LocalNetworkAddress;
using velkin::access::preferredLocalAddress;
using velkin::access::SystemInterfaceAddress;
using velkin::access::usableLocalAddresses;

// Feeds hand-made interface entries to the two steps that settle which address a phone is sent to.
// The first step filters, orders and removes repeats from the system's entries; the second picks
// one address from such a list, given the address kept earlier, if there is one. Nothing is read
// from the real machine, so results depend only on the names, flags and addresses written in each
// test.
constexpr unsigned up = IFF_UP | IFF_BROADCAST | IFF_RUNNING;

// An entry that names no flags counts as up and running, so a test spells out flags only where
// they are the reason for a refusal.
SystemInterfaceAddress entry(std::string name, std::string address, unsigned flags = up) {
    return SystemInterfaceAddress{std::move(name), flags, std::move(address)};
}

TEST(LocalNetworkAddressesTest, ListsPrivateAddressesOfPlainInterfacesInNameOrder) {
    auto listed = usableLocalAddresses({
        entry("en1", "10.0.0.5"),
        entry("en0", "192.168.1.20"),
        entry("lo", "127.0.0.1", up | IFF_LOOPBACK),
        entry("ppp9", "10.1.1.1", up | IFF_POINTOPOINT),
        entry("eth9", "10.9.9.9", IFF_BROADCAST),  // down
        SystemInterfaceAddress{"en0", up, std::nullopt},  // another family
        entry("en2", "192.168.1.20"),  // the same address again
        entry("en10", "10.0.0.9"),
        entry("en10", "10.0.0.10"),
    });
    std::vector<LocalNetworkAddress> expected = {
        {"192.168.1.20", "en0"}, {"10.0.0.5", "en1"}, {"10.0.0.10", "en10"}, {"10.0.0.9", "en10"}};
    EXPECT_EQ(listed, expected);
}

TEST(LocalNetworkAddressesTest, OnlyPrivateAndLinkLocalRangesCount) {
    struct Case {
        std::string address;
        bool listed;
    };
    for (const auto& c : std::vector<Case>{{"203.0.113.7", false},
                                           {"100.64.0.1", false},
                                           {"172.15.0.1", false},
                                           {"172.32.0.1", false},
                                           {"172.16.0.1", true},
                                           {"172.31.255.254", true},
                                           {"10.255.0.1", true},
                                           {"192.169.0.1", false},
                                           {"169.254.10.10", true},
                                           {"8.8.8.8", false}}) {
        EXPECT_EQ(usableLocalAddresses({entry("eth0", c.address)}).size(), c.listed ? 1u : 0u) << c.address;
    }
}

TEST(LocalNetworkAddressesTest, TunnelsVPNsAndContainerBridgesAreNeverListed) {
    // Flags and address would pass for an ordinary interface, so the name alone has to cause the
    // refusal.
    for (std::string name : {"utun3", "tun0", "tap1", "wg0", "tailscale0", "ipsec0", "ppp0", "zt7", "feth1", "awdl0",
                             "llw0", "docker0", "br-4f2a", "veth12ab", "virbr0", "vnet3", "lxcbr0", "lxdbr0", "podman0",
                             "cni0", "flannel.1", "cali9f", "kube-ipvs0", "vxlan.calico"})
        EXPECT_TRUE(usableLocalAddresses({entry(name, "10.0.0.2")}).empty()) << name;
    // A name rule must not reach too far: br-4f2a is refused above, yet bridge0 has to stay.
    for (std::string name : {"eth0", "enp3s0", "wlp2s0", "wlan0", "en0", "bridge0"})
        EXPECT_EQ(usableLocalAddresses({entry(name, "10.0.0.2")}).size(), 1u) << name;
}

TEST(LocalNetworkAddressesTest, PicksTheKeptAddressThenTheFirstRoutableOne) {
    std::vector<LocalNetworkAddress> two = {{"192.168.1.20", "en0"}, {"10.0.0.5", "en1"}};
    EXPECT_EQ(preferredLocalAddress(two, std::nullopt), "192.168.1.20");
    EXPECT_EQ(preferredLocalAddress(two, "10.0.0.5"), "10.0.0.5");
    // A kept address that has left the list is ignored, and the choice falls back to the first
    // entry.
    EXPECT_EQ(preferredLocalAddress(two, "10.0.0.6"), "192.168.1.20");

    std::vector<LocalNetworkAddress> linkLocalFirst = {{"169.254.10.10", "en0"}, {"192.168.0.2", "en7"}};
    // Link-local is passed over even in first place, unless it was the kept address or, as below,
    // nothing else is left.
    EXPECT_EQ(preferredLocalAddress(linkLocalFirst, std::nullopt), "192.168.0.2");
    EXPECT_EQ(preferredLocalAddress(linkLocalFirst, "169.254.10.10"), "169.254.10.10");
    EXPECT_EQ(preferredLocalAddress({{"169.254.10.10", "en0"}}, std::nullopt), "169.254.10.10");
    // The kept address is never returned on its own word: with an empty list there is no answer.
    EXPECT_EQ(preferredLocalAddress({}, "10.0.0.5"), std::nullopt);
}

}  // namespace
