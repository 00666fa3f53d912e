#pragma once
// Which addresses belong to the public internet.
//
// The one public-address test of the daemon: outbound HTTPS picks its connection candidates
// with it, and the device-access components accept a public host or a router's external
// address only when it holds. Pure; callable from any thread.

struct sockaddr;

namespace velkin::discovery {

struct DiscoveryAddress {
    // True for an IPv4 address outside the special-purpose ranges, or a global-unicast IPv6
    // address with scope id 0 outside 2001::/23, 2001:db8::/32, 2002::/16 and 3fff::/20.
    // Other families are never public; the port plays no part.
    static bool isPublic(const sockaddr& address);
};

}  // namespace velkin::discovery
