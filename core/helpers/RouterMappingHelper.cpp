/*
 * Asks the router for a TCP port mapping to one local address, keeps it renewed, and takes it down
 * once standard input closes. routerMain reads one request line, then loops: it maps, prints a
 * JSON status line and sleeps until half the granted time or the retry delay has passed.
 * RouterMappingClient speaks PCP to the default gateway over UDP and switches to NAT-PMP when the
 * reply carries version 0, while RouterIGDClient does the job over UPnP when the gateway stays
 * silent. In RouterReplies, the `answers...` functions pick the datagram that belongs to a request
 * and the others read its contents. A lease of zero means removal in both `map` methods.
 */
#include "core/helpers/RouterMappingHelper.h"

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/PublicAddress.h"
#include "core/platform/Time.h"

namespace velkin::helpers {

namespace json = platform::json;

namespace {

constexpr std::uint8_t pcpVersion = 2;
constexpr std::uint8_t pcpMapOpcode = 1;
constexpr std::uint8_t tcpProtocol = 6;
// Pause after a round that failed, or when there is no gateway; a successful round replaces it
// with half the granted lifetime.
constexpr auto routerRetryDelay = std::chrono::seconds(30);

APIError badRouterRequest() { return APIError{400, "The router request is invalid."}; }

// Lets a function return a bare RouterFailure whatever value type its RouterResult carries.
std::unexpected<RouterFailure> failed(RouterFailure failure) { return std::unexpected(failure); }

// Network order, high byte first: 5351 is 0x14E7 and becomes the bytes 14 E7.
void putU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}
// High half first, so a lease of 3600 (0x00000E10) is written as 00 00 0E 10.
void putU32(std::string& out, std::uint32_t value) {
    putU16(out, static_cast<std::uint16_t>(value >> 16));
    putU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}
// The caller must have checked that `at + 1` lies inside the reply. The casts to an unsigned byte
// matter because plain char may be signed: a low byte of E7 would otherwise be sign-extended and
// overwrite the high byte.
std::uint16_t getU16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(in[at]) << 8) | static_cast<std::uint8_t>(in[at + 1]));
}
std::uint32_t getU32(std::string_view in, std::size_t at) {
    return (static_cast<std::uint32_t>(getU16(in, at)) << 16) | getU16(in, at + 2);
}

// An IPv4 address as PCP writes it: the IPv4-mapped IPv6 form.
std::string mappedIPv4(const std::string& address) {
    std::string out(10, '\0');
    out += "\xFF\xFF";
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    // inet_pton leaves the address in network order already, so its bytes are copied without
    // swapping.
    out.append(reinterpret_cast<const char*>(&parsed), 4);
    return out;
}

// Reads the 16-byte form that mappedIPv4 writes. An address without the mapped prefix, such as a
// real IPv6 one, gives nullopt.
std::optional<std::string> ipv4FromMapped(std::string_view bytes) {
    // The explicit length is needed because the prefix begins with zero bytes, at which a plain C
    // string would end.
    if (bytes.substr(0, 12) != std::string_view("\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 12)) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    return std::string(text);
}

// The PCP nonce: the owner UUID's first 12 bytes.
std::string mappingNonce(const std::string& owner) {
    // Dereferenced below without a check, so the owner must have passed
    // RouterMappingRequest::parse, which refuses text that is no UUID. Since the nonce depends on
    // the owner alone, renewals and the removal carry the same one as the first request, and the
    // router can match them to the same mapping.
    auto uuid = platform::UUID::parse(owner);
    std::string bytes(uuid->bytes.begin(), uuid->bytes.end());
    return bytes.substr(0, 12);
}

}  // namespace

// The texts are literals, so the returned view stays valid for the whole run. routerMain prints
// them in its error status.
std::string_view sentence(RouterFailure failure) {
    switch (failure) {
    case RouterFailure::silent: return "No router answered the port mapping request.";
    case RouterFailure::refused: return "The router refused the port mapping.";
    case RouterFailure::otherAnswer: return "The router answered with something other than a port mapping.";
    case RouterFailure::noIPv4Address: return "The router did not give an IPv4 public address.";
    case RouterFailure::addressUnknown: return "The router did not give its public address.";
    // Behind a provider's carrier-grade NAT or a second router, the router's own outside
    // address is private (or 0.0.0.0 before it has one): a mapping there is unreachable
    // from the internet.
    case RouterFailure::notPublic:
        return "The router has no public internet address. Use manual setup for direct access from the internet.";
    case RouterFailure::otherPort: return "The router offered another public port.";
    }
    // Reached only by a value outside the cases above.
    return "The router refused the port mapping.";
}

// Anything malformed, missing or out of range gives the same 400 error, so the rest of the code
// can rely on a valid IPv4 address, ports from 1 to 65535 and a UUID owner.
Result<RouterMappingRequest> RouterMappingRequest::parse(std::string_view line) {
    auto value = json::parse(line);
    if (!value) return badRouterRequest();
    auto reader = json::Reader::of(*value);
    if (!reader) return badRouterRequest();
    auto version = reader->int64("version");
    auto address = reader->string("address");
    auto internal = reader->int64("internalPort");
    auto external = reader->int64("externalPort");
    auto owner = reader->string("owner");
    in_addr ignored{};
    // The presence tests come first, so no later test dereferences an empty value. The ports are
    // compared as 64-bit numbers before they are narrowed to int: 65536 is refused here instead of
    // wrapping to 0 when written as 16 bits.
    if (!version || !address || !internal || !external || !owner || *version != 1 ||
        ::inet_pton(AF_INET, address->c_str(), &ignored) != 1 || *internal < 1 || *internal > 65535 || *external < 1 ||
        *external > 65535 || !platform::UUID::parse(*owner))
        return badRouterRequest();
    return RouterMappingRequest{*address, static_cast<int>(*internal), static_cast<int>(*external), *owner};
}

// Takes the text of /proc/net/route and returns the gateway of the first default route in it. An
// empty table, or one without such a route, gives nullopt.
std::optional<std::string> defaultGateway(std::string_view routeTable) {
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string interface, destination, gateway;
        // A destination of all zeros marks the default route; a gateway of all zeros means the
        // route goes straight to the link, with no router to ask.
        if (!(fields >> interface >> destination >> gateway) || destination != "00000000" || gateway == "00000000")
            continue;
        std::uint32_t raw = 0;
        std::istringstream(gateway) >> std::hex >> raw;
        in_addr address{};
        address.s_addr = raw;  // the table holds it in network order already, written as a host integer
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address, text, sizeof text);
        return std::string(text);
    }
    return std::nullopt;
}

RouterMappingClient::RouterMappingClient(std::string gateway, std::uint16_t port, std::chrono::milliseconds firstWait,
                                         int attempts)
    : firstWait(firstWait), attempts(attempts) {
    // SOCK_CLOEXEC keeps the descriptor out of programs this process might execute.
    socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, gateway.c_str(), &target.sin_addr);
    // Connected: only the gateway's answers arrive.
    ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof target);
}

RouterMappingClient::~RouterMappingClient() {
    if (socket >= 0) ::close(socket);
}

// Sends the datagram up to `attempts` times and returns the first reply that `answers` accepts.
// The wait doubles between attempts: a firstWait of 250 ms with 3 attempts waits 250, 500 and 1000
// ms, 1.75 s in all, before the result is `silent`.
RouterResult<std::string> RouterMappingClient::exchange(const std::string& datagram,
                                                  const std::function<bool(std::string_view)>& answers) {
    // A router that answered a retransmission too leaves that late copy waiting here; it
    // answers an earlier request, never this one.
    std::array<char, 1100> stale{};
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop; an empty
    // datagram returns 0 and is discarded like the rest.
    while (::recv(socket, stale.data(), stale.size(), MSG_DONTWAIT) >= 0) {
    }
    auto wait = firstWait;
    for (int attempt = 0; attempt < attempts; ++attempt, wait *= 2) {
        // On a connected UDP socket, send can also report an earlier "port unreachable" from the
        // gateway, which counts as silence too.
        if (::send(socket, datagram.data(), datagram.size(), 0) < 0) return failed(RouterFailure::silent);
        // The deadline is fixed once per attempt, so unrelated datagrams cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            // Rounded down to whole milliseconds, so a remainder below 1 ms ends the attempt
            // instead of calling poll with a zero timeout again and again.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd entry{socket, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
            std::array<char, 1100> buffer{};
            // A failed recv gives -1, which fails the length test below, and the waiting goes on
            // until the deadline.
            auto received = ::recv(socket, buffer.data(), buffer.size(), 0);
            // A late copy that arrives now answers another request: it is passed over.
            if (received >= 4 && answers(std::string_view(buffer.data(), static_cast<std::size_t>(received))))
                return std::string(buffer.data(), static_cast<std::size_t>(received));
        }
    }
    return failed(RouterFailure::silent);
}

// Only decides whether the datagram belongs to this request. A PCP refusal passes as well, so that
// pcpMapping can report it at once instead of the exchange running into its timeout.
bool RouterReplies::answersPCP(std::string_view reply, std::string_view nonce) {
    if (reply.size() < 4) return false;
    if (reply[0] == 0) return true;  // NAT-PMP's "unsupported version"
    // A response repeats the request's opcode with the top bit set, so MAP (1) comes back as 0x81.
    // The nonce sits at offset 24, right after the 24-byte header.
    return reply.size() >= 60 && static_cast<std::uint8_t>(reply[0]) == pcpVersion &&
           static_cast<std::uint8_t>(reply[1]) == (0x80 | pcpMapOpcode) && reply.substr(24, 12) == nonce;
}

// Offsets in the 60-byte answer: result code at 3, lifetime at 4, nonce at 24, external port at
// 42, external address at 44. The length is checked first because the reads after it are
// unchecked.
RouterResult<RouterMapping> RouterReplies::pcpMapping(std::string_view answer, std::string_view nonce,
                                                      std::chrono::seconds lease) {
    if (answer.size() < 60 || static_cast<std::uint8_t>(answer[0]) != pcpVersion ||
        static_cast<std::uint8_t>(answer[1]) != (0x80 | pcpMapOpcode) || answer.substr(24, 12) != nonce)
        return failed(RouterFailure::otherAnswer);
    if (answer[3] != 0) return failed(RouterFailure::refused);
    auto address = ipv4FromMapped(answer.substr(44, 16));
    // A removal needs no address, so a missing one is an error only when a lease was asked for.
    if (!address && lease.count()) return failed(RouterFailure::noIPv4Address);
    // The lifetime never exceeds the lease asked for: a router granting 7200 s on a request for
    // 3600 s is treated as granting 3600.
    return RouterMapping{address.value_or(""), getU16(answer, 42),
                         std::min(std::chrono::seconds(getU32(answer, 4)), lease)};
}

bool RouterReplies::answersNATPMPAddress(std::string_view reply) {
    // NAT-PMP answers with 128 plus the request's opcode, so the address request, opcode 0, comes
    // back as 128.
    return reply.size() >= 4 && reply[0] == 0 && static_cast<std::uint8_t>(reply[1]) == 128;
}

RouterResult<std::string> RouterReplies::natpmpAddress(std::string_view answer) {
    // Twelve bytes are needed because the address occupies offsets 8 to 11. A short reply counts
    // as a refusal, like a nonzero result code.
    if (answer.size() < 12 || static_cast<std::uint8_t>(answer[1]) != 128 || getU16(answer, 2) != 0)
        return failed(RouterFailure::refused);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, answer.data() + 8, text, sizeof text);
    return std::string(text);
}

bool RouterReplies::answersNATPMPMapping(std::string_view reply, int internalPort) {
    // 130 is 128 plus opcode 2, the TCP mapping. A reply under 10 bytes is too short to hold the
    // internal port, so it is accepted here and natpmpMapping then turns it into a refusal.
    return reply.size() >= 4 && reply[0] == 0 && static_cast<std::uint8_t>(reply[1]) == 130 &&
           (reply.size() < 10 || getU16(reply, 8) == internalPort);
}

// The public address comes from the caller, which got it from the separate address request. The
// answer supplies the external port at 10 and the lifetime at 12, capped by the lease.
RouterResult<RouterMapping> RouterReplies::natpmpMapping(std::string_view answer, const std::string& publicAddress,
                                                         std::chrono::seconds lease) {
    if (answer.size() < 16 || static_cast<std::uint8_t>(answer[1]) != 130 || getU16(answer, 2) != 0)
        return failed(RouterFailure::refused);
    return RouterMapping{publicAddress, getU16(answer, 10), std::min(std::chrono::seconds(getU32(answer, 12)), lease)};
}

// Makes or renews the mapping, or removes it when the lease is zero. PCP is tried until a reply
// shows which protocol the gateway speaks; `chosen` stays as it was when nobody answers.
RouterResult<RouterMapping> RouterMappingClient::map(const RouterMappingRequest& request, std::chrono::seconds lease) {
    if (chosen == Protocol::natpmp) return mapNATPMP(request, lease);
    std::string datagram;
    datagram.push_back(static_cast<char>(pcpVersion));
    datagram.push_back(static_cast<char>(pcpMapOpcode));
    putU16(datagram, 0);
    putU32(datagram, static_cast<std::uint32_t>(lease.count()));
    // The client address in the header, which is also where the mapping will lead.
    datagram += mappedIPv4(request.address);
    datagram += mappingNonce(request.owner);
    datagram.push_back(static_cast<char>(tcpProtocol));
    datagram.append(3, '\0');
    putU16(datagram, static_cast<std::uint16_t>(request.internalPort));
    // A removal names no external port; the nonce, protocol and internal port identify the
    // mapping.
    putU16(datagram, static_cast<std::uint16_t>(lease.count() ? request.externalPort : 0));
    // All zeros state no preference for an external address. This field completes the 60 bytes: a
    // 24-byte header and 36 bytes of mapping data.
    datagram += mappedIPv4("0.0.0.0");
    const auto nonce = mappingNonce(request.owner);
    auto answer = exchange(datagram, [&](std::string_view reply) { return RouterReplies::answersPCP(reply, nonce); });
    if (!answer) return failed(answer.error());
    // A NAT-PMP router answers in its own version 0.
    if (static_cast<std::uint8_t>((*answer)[0]) == 0) {
        // Remembered, so renewals and the removal skip the PCP attempt.
        chosen = Protocol::natpmp;
        return mapNATPMP(request, lease);
    }
    // Set even if the answer turns out to be a refusal: the gateway speaks PCP, so routerMain has
    // no reason to look for UPnP.
    chosen = Protocol::pcp;
    auto mapping = RouterReplies::pcpMapping(*answer, nonce, lease);
    // A removal ends here, before the checks on address and lifetime. That also stops the nested
    // removal below from calling itself again.
    if (!mapping || !lease.count()) return mapping;
    if (!platform::isPublicIPv4Text(mapping->externalAddress)) {
        // PCP tells the address only with the mapping made; one nobody can reach is taken
        // down again rather than left open until its lease ends.
        if (mapping->lifetime.count()) (void)map(request, std::chrono::seconds(0));
        return failed(RouterFailure::notPublic);
    }
    // A success that grants no time leaves no mapping behind.
    if (!mapping->lifetime.count()) return failed(RouterFailure::refused);
    return mapping;
}

RouterResult<RouterMapping> RouterMappingClient::mapNATPMP(const RouterMappingRequest& request,
                                                            std::chrono::seconds lease) {
    // Asked again on every mapping: the provider may have handed the router a new public
    // address since the last renewal, and NAT-PMP's mapping answer does not carry it.
    if (lease.count()) {
        // The length is given because the request is two zero bytes, which a plain C string would
        // turn into an empty one.
        auto answer = exchange(std::string("\0\0", 2), RouterReplies::answersNATPMPAddress);
        if (!answer) return failed(answer.error());
        auto address = RouterReplies::natpmpAddress(*answer);
        if (!address) return failed(address.error());
        // Known before mapping, so a router without a public address is never asked for one.
        if (!platform::isPublicIPv4Text(*address)) return failed(RouterFailure::notPublic);
        // Kept for natpmpMapping below, which puts it into the result.
        natpmpAddress = std::move(*address);
    }
    // Version 0, opcode 2 for TCP, then two reserved bytes. With the ports and the lifetime the
    // request is 12 bytes long.
    std::string datagram("\0\2\0\0", 4);
    putU16(datagram, static_cast<std::uint16_t>(request.internalPort));
    putU16(datagram, static_cast<std::uint16_t>(lease.count() ? request.externalPort : 0));
    putU32(datagram, static_cast<std::uint32_t>(lease.count()));
    auto answer = exchange(datagram, [&](std::string_view reply) {
        return RouterReplies::answersNATPMPMapping(reply, request.internalPort);
    });
    if (!answer) return failed(answer.error());
    auto mapping = RouterReplies::natpmpMapping(*answer, natpmpAddress, lease);
    // As with PCP, a granted time of zero is a refusal unless this is a removal, where zero is
    // expected.
    if (mapping && lease.count() && !mapping->lifetime.count()) return failed(RouterFailure::refused);
    return mapping;
}

namespace {

RouterResult<RouterIGDClient> gatewayFromURLs(
    int found, UPNPUrls& urls, const IGDdatas& data,
    const std::function<RouterResult<RouterIGDClient>(std::string, std::string)>& make) {
    // Without a control URL there is nothing to send commands to. The URLs are freed only if the
    // lookup found something, since otherwise they were not filled in.
    if (found <= 0 || !urls.controlURL || !*urls.controlURL) {
        if (found > 0) FreeUPNPUrls(&urls);
        return failed(RouterFailure::silent);
    }
    // `make` takes strings by value, so the URL is copied out before FreeUPNPUrls releases it.
    auto made = make(urls.controlURL, data.first.servicetype);
    FreeUPNPUrls(&urls);
    return made;
}

}  // namespace

// Reads the device description at a known URL directly, without the multicast search that
// `discover` makes.
RouterResult<RouterIGDClient> RouterIGDClient::fromDescription(const std::string& url) {
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[64] = {};
    int found = UPNP_GetIGDFromUrl(url.c_str(), &urls, &data, lanAddress, sizeof lanAddress);
    return gatewayFromURLs(found, urls, data, [](std::string control, std::string service) {
        return RouterResult<RouterIGDClient>(RouterIGDClient(std::move(control), std::move(service)));
    });
}

RouterResult<RouterIGDClient> RouterIGDClient::discover(std::chrono::milliseconds wait) {
    int error = 0;
    // Arguments after the wait: default interface and minissdpd socket, any local port, IPv4 and a
    // multicast TTL of 2. The returned list belongs to this function.
    UPNPDev* devices = upnpDiscover(static_cast<int>(wait.count()), nullptr, nullptr, 0, 0, 2, &error);
    if (!devices) return failed(RouterFailure::silent);
    auto gateway = fromDevices(devices);
    // The client holds its own copies of the URL and service type, so the list can go once
    // fromDevices returns.
    freeUPNPDevlist(devices);
    return gateway;
}

RouterResult<RouterIGDClient> RouterIGDClient::fromDevices(UPNPDev* devices) {
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[64] = {};
    int found = UPNP_GetValidIGD(devices, &urls, &data, lanAddress, sizeof lanAddress);
    // 1 is a connected gateway with a public address. 2 is a gateway that is not connected
    // or whose outside address is private: it is still the router, and `map` says which.
    // 3 is a device that is no gateway at all.
    if (found > 2) {
        // The library fills in the URLs for such a device too. They are released here, and a
        // `found` of 0 makes gatewayFromURLs report silence without releasing them again.
        FreeUPNPUrls(&urls);
        found = 0;
    }
    return gatewayFromURLs(found, urls, data, [](std::string control, std::string service) {
        return RouterResult<RouterIGDClient>(RouterIGDClient(std::move(control), std::move(service)));
    });
}

RouterResult<RouterMapping> RouterIGDClient::map(const RouterMappingRequest& request, std::chrono::seconds lease) {
    auto external = std::to_string(request.externalPort);
    if (lease.count() == 0) {
        // UPnP identifies the mapping by external port and protocol; the null remote host stands
        // for any sender.
        if (UPNP_DeletePortMapping(controlURL.c_str(), serviceType.c_str(), external.c_str(), "TCP", nullptr) != 0)
            return failed(RouterFailure::refused);
        return RouterMapping{"", request.externalPort, std::chrono::seconds(0)};
    }
    // Asked first, so a router without a public address is never asked for a mapping.
    char address[40] = {};
    if (UPNP_GetExternalIPAddress(controlURL.c_str(), serviceType.c_str(), address) != 0 || !*address)
        return failed(RouterFailure::addressUnknown);
    if (!platform::isPublicIPv4Text(address)) return failed(RouterFailure::notPublic);
    auto internal = std::to_string(request.internalPort);
    auto duration = std::to_string(lease.count());
    // The owner goes in as the mapping's description, and the lease as decimal seconds. The call
    // asks for exactly this external port, so another one in use shows up as a refusal and not as
    // a different port.
    if (UPNP_AddPortMapping(controlURL.c_str(), serviceType.c_str(), external.c_str(), internal.c_str(),
                            request.address.c_str(), request.owner.c_str(), "TCP", nullptr, duration.c_str()) != 0)
        return failed(RouterFailure::refused);
    // The reply to AddPortMapping carries no granted time, so the requested lease is reported.
    return RouterMapping{address, request.externalPort, lease};
}

// Returns 2 when no request line can be read or the line is invalid, and 0 once standard input has
// closed.
int routerMain() {
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    // std::endl flushes, so whoever reads the pipe gets a status when it happens and not when a
    // buffer fills.
    auto say = [](const boost::json::object& status) { std::cout << json::serialize(status) << std::endl; };
    auto request = RouterMappingRequest::parse(line);
    if (!request) {
        say({{"state", "error"}, {"error", request.error().description}});
        return 2;
    }
    say({{"state", "pending"}});
    std::ifstream routes("/proc/net/route");
    std::string table((std::istreambuf_iterator<char>(routes)), std::istreambuf_iterator<char>());
    auto gateway = defaultGateway(table);
    std::optional<RouterMappingClient> client;
    std::optional<RouterIGDClient> igd;
    if (gateway) client.emplace(*gateway, 5351);

    bool mapped = false;
    while (true) {
        auto wait = routerRetryDelay;
        if (!client) {
            say({{"state", "error"}, {"error", "This computer has no default gateway."}});
        } else {
            // Once a UPnP gateway has been found it is used for every later round, and the UDP
            // client is left alone.
            auto mapping = igd ? igd->map(*request, RouterMappingClient::longestLease)
                               : client->map(*request, RouterMappingClient::longestLease);
            // A gateway that never answered PCP or NAT-PMP may still be a UPnP one.
            if (!mapping && mapping.error() == RouterFailure::silent && !igd &&
                client->protocol() == RouterMappingClient::Protocol::unknown) {
                // The new client maps within the same round, so a UPnP router need not wait for
                // the next retry. If nothing is found, the `silent` failure stands and the search
                // is repeated next round.
                if (auto found = RouterIGDClient::discover(std::chrono::seconds(2))) {
                    igd.emplace(std::move(*found));
                    mapping = igd->map(*request, RouterMappingClient::longestLease);
                }
            }
            // The request's port is the one that counts: if 443 was asked for and the router gives
            // 1024, the round is reported as an error.
            if (mapping && mapping->externalPort != request->externalPort) mapping = failed(RouterFailure::otherPort);
            if (mapping) {
                // Stays set when a later renewal fails, because the earlier lease may still be
                // running and should be removed at the end.
                mapped = true;
                auto expiresAt = platform::formatMessageTime(std::chrono::system_clock::now() + mapping->lifetime);
                say({{"state", "active"},
                     {"externalAddress", mapping->externalAddress},
                     {"externalPort", mapping->externalPort},
                     {"expiresAt", expiresAt}});
                // Renewing at half time leaves room for retries: 3600 s granted means a renewal
                // after 1800 s. A lifetime of 1 s halves to 0 in whole seconds, and the minimum
                // keeps the loop from spinning.
                wait = std::max(mapping->lifetime / 2, std::chrono::seconds(1));
            } else {
                say({{"state", "error"}, {"error", sentence(mapping.error())}});
            }
        }
        // Waits for the renewal while watching standard input, whose end means stop.
        pollfd input{STDIN_FILENO, POLLIN, 0};
        auto ready = ::poll(&input, 1, static_cast<int>(std::chrono::milliseconds(wait).count()));
        if (ready > 0) {
            char buffer[256];
            // End of input, or a read error, stops the program. Other bytes are discarded and the
            // next round starts at once.
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    // Removal goes through the client that made the last mapping attempts. Its result is ignored
    // because the program ends either way, and a mapping that stays behind runs out with its
    // lease.
    if (igd && mapped)
        (void)igd->map(*request, std::chrono::seconds(0));
    else if (client && mapped)
        (void)client->map(*request, std::chrono::seconds(0));
    return 0;
}

}  // namespace velkin::helpers
