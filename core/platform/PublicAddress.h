#pragma once
// Which IP addresses belong to the public internet. The one rule of the system: the daemon's
// outbound HTTPS, its device access and the router helper all decide with it, so an address
// the helper reports as its router's is one the daemon accepts. Pure; callable from any thread.

#include <array>
#include <cstdint>
#include <string_view>

namespace velkin::platform {

// True for an IPv4 address outside the special-purpose ranges (this network, private use,
// shared address space, loopback, link-local, protocol assignments, documentation, 6to4
// relay anycast, benchmarking, multicast, reserved and broadcast).
bool isPublicIPv4(const std::array<std::uint8_t, 4>& ip);

// True for a global-unicast IPv6 address (2000::/3) with scope id 0 outside 2001::/23,
// 2001:db8::/32, 2002::/16 and 3fff::/20.
bool isPublicIPv6(const std::array<std::uint8_t, 16>& ip, std::uint32_t scope);

// An IPv4 address in dotted-quad text that passes `isPublicIPv4`; false for any other text,
// IPv6 included.
bool isPublicIPv4Text(std::string_view text);

}  // namespace velkin::platform
