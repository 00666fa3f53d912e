#pragma once
// The work of the `velkin-router` program: a TCP port mapping on the home router, asked
// for with PCP (RFC 6887, MAP opcode) on UDP port 5351 of the default gateway, or with
// NAT-PMP (RFC 6886) when the gateway answers PCP in NAT-PMP's version 0.
//
// The program reads one request line, says "pending" at once, maps the port for a lease of
// at most 180 seconds and renews it at half its lease, reporting "active" with the router's
// public address and the expiry each time. When no router answers, it refuses, or its own
// outside address is not public (so nothing from the internet could reach the mapping), it
// says "error" with a short sentence and tries again every 30 seconds. At the end of its
// standard input it deletes the mapping and exits. The request's `owner` is the PCP
// mapping nonce, so a restarted helper never takes over another's mapping.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"

struct UPNPDev;  // miniupnpc's list of discovered devices

namespace velkin::helpers {

struct RouterMappingRequest {
    std::string address;  // local IPv4 address of the listener
    int internalPort = 0;
    int externalPort = 0;
    std::string owner;    // lower-case UUID

    static Result<RouterMappingRequest> parse(std::string_view line);
};

struct RouterMapping {
    std::string externalAddress;
    int externalPort = 0;
    std::chrono::seconds lifetime{0};
};

// Why no mapping came of a request. The program decides on these; what it says of each is
// `sentence`'s.
enum class RouterFailure {
    silent,          // nothing answered, or nothing could be sent to the gateway
    refused,         // a refusal, or a grant of no time
    otherAnswer,     // a PCP answer that is no MAP answer
    noIPv4Address,   // a PCP mapping without an IPv4 public address
    addressUnknown,  // a UPnP gateway that did not tell its public address
    notPublic,       // the router's own outside address is private
    otherPort,       // the router offered another public port
};
std::string_view sentence(RouterFailure failure);

template <class T>
using RouterResult = std::expected<T, RouterFailure>;

// What a router's datagrams say, read apart from the socket so that every byte a router
// sends passes through these alone. `nonce` is the request's mapping nonce (the first 12
// bytes of its owner); `lease` the lifetime asked for, which no answer may stretch.
struct RouterReplies {
    // Whether a datagram answers a PCP MAP request with this nonce; NAT-PMP's refusal of
    // the version (any datagram in version 0) answers it too.
    static bool answersPCP(std::string_view reply, std::string_view nonce);
    // The mapping a PCP answer grants.
    static RouterResult<RouterMapping> pcpMapping(std::string_view answer, std::string_view nonce,
                                                  std::chrono::seconds lease);
    // NAT-PMP: the answer to the public address request, and that address.
    static bool answersNATPMPAddress(std::string_view reply);
    static RouterResult<std::string> natpmpAddress(std::string_view answer);
    // NAT-PMP: the answer to a TCP mapping request for `internalPort`, and its mapping.
    static bool answersNATPMPMapping(std::string_view reply, int internalPort);
    static RouterResult<RouterMapping> natpmpMapping(std::string_view answer, const std::string& publicAddress,
                                                     std::chrono::seconds lease);
};

// One router reached over UDP at `gateway`:`port` (5351 for real routers).
class RouterMappingClient {
public:
    static constexpr auto longestLease = std::chrono::seconds(180);

    RouterMappingClient(std::string gateway, std::uint16_t port, std::chrono::milliseconds firstWait = std::chrono::milliseconds(250),
                        int attempts = 4);
    ~RouterMappingClient();
    RouterMappingClient(const RouterMappingClient&) = delete;
    RouterMappingClient& operator=(const RouterMappingClient&) = delete;

    // Maps (or, with a zero lease, deletes) the request's port. The protocol is chosen on
    // the first answer and kept. A router without a public address fails as `notPublic`,
    // and a mapping it made then is deleted again.
    RouterResult<RouterMapping> map(const RouterMappingRequest& request, std::chrono::seconds lease);
    enum class Protocol { unknown, pcp, natpmp };
    Protocol protocol() const { return chosen; }

private:
    // Sends `datagram` (again, with doubling waits) until a reply that `answers` it arrives.
    RouterResult<std::string> exchange(const std::string& datagram,
                                       const std::function<bool(std::string_view)>& answers);
    RouterResult<RouterMapping> mapNATPMP(const RouterMappingRequest& request, std::chrono::seconds lease);

    int socket = -1;
    std::chrono::milliseconds firstWait;
    int attempts;
    Protocol chosen = Protocol::unknown;
    std::string natpmpAddress;
};

// A UPnP Internet Gateway Device, for routers that answer neither PCP nor NAT-PMP. The
// mapping's description is the request's owner.
class RouterIGDClient {
public:
    // The device whose root description is at `url` (tests), or the first valid one that
    // answers SSDP discovery within `wait`; `silent` when there is none.
    static RouterResult<RouterIGDClient> fromDescription(const std::string& url);
    static RouterResult<RouterIGDClient> discover(std::chrono::milliseconds wait);
    // The first gateway among discovered devices, also one that says it is not connected:
    // that is how a router whose outside address is private answers.
    static RouterResult<RouterIGDClient> fromDevices(UPNPDev* devices);

    // As RouterMappingClient::map, the public address checked before anything is mapped;
    // a zero lease deletes the mapping.
    RouterResult<RouterMapping> map(const RouterMappingRequest& request, std::chrono::seconds lease);

private:
    RouterIGDClient(std::string controlURL, std::string serviceType)
        : controlURL(std::move(controlURL)), serviceType(std::move(serviceType)) {}
    std::string controlURL, serviceType;
};

// The default gateway's IPv4 address from /proc/net/route's text, if there is one.
std::optional<std::string> defaultGateway(std::string_view routeTable);

// The program: 0 after deleting its mapping at the end of input, 2 for a bad request.
int routerMain();

}  // namespace velkin::helpers
