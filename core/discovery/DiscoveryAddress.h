#pragma once
// Which addresses belong to the public internet, and the addresses a host name resolves to.
//
// The daemon's public-address test on socket addresses: outbound HTTPS picks its connection
// candidates with it, and the device-access components accept a public host or a router's
// external address only when it holds. The ranges are the platform's (PublicAddress.h),
// which the router helper applies too. Pure; callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/platform/APIError.h"

struct addrinfo;

namespace velkin::discovery {

// One IPv4 or IPv6 socket address, kept in the system's own form so that it is connected
// to exactly as it was checked.
struct SocketAddress {
    sockaddr_storage storage{};

    static SocketAddress ipv4(const std::uint8_t (&bytes)[4], std::uint16_t port);
    static SocketAddress ipv6(const std::uint8_t (&bytes)[16], std::uint16_t port, std::uint32_t scope = 0);
    // Parses an IPv4 or IPv6 address literal; absent for anything else.
    static Result<SocketAddress> parse(const std::string& literal, std::uint16_t port);

    const sockaddr& address() const { return reinterpret_cast<const sockaddr&>(storage); }
    socklen_t length() const;
    int family() const { return storage.ss_family; }
    std::uint16_t port() const;
    SocketAddress withPort(std::uint16_t port) const;
    std::string ipText() const;

    bool operator==(const SocketAddress& other) const;
};

struct DiscoveryAddress {
    static constexpr std::size_t maximumAddresses = 8;
    static constexpr std::size_t maximumEntriesRead = 64;

    // The name's IPv4 and global-scope IPv6 addresses, port 443, in the resolver's order,
    // without repeats, at most 8. Blocks in getaddrinfo: never call it on the loop. Fails
    // with 502 when the name does not resolve or yields nothing usable.
    static Result<std::vector<SocketAddress>> resolve(const std::string& name);

    // The walk behind `resolve` over a getaddrinfo list (possibly null): reads at most 64
    // entries, skips link-scoped IPv6 and other families, stops at 8 addresses.
    static Result<std::vector<SocketAddress>> collect(const addrinfo* head);

    // True for an IPv4 address outside the special-purpose ranges, or a global-unicast IPv6
    // address with scope id 0 outside 2001::/23, 2001:db8::/32, 2002::/16 and 3fff::/20.
    // Other families are never public; the port plays no part.
    static bool isPublic(const sockaddr& address);
    static bool isPublic(const SocketAddress& address) { return isPublic(address.address()); }

    // Loopback, 127.0.0.0/8 and ::1, and nothing else: what isolated tests may reach.
    static bool isLoopback(const SocketAddress& address);
};

}  // namespace velkin::discovery
