// What `velkin-router` reads from the home router, the PCP (RFC 6887) and NAT-PMP (RFC
// 6886) answers; and the text lines around it: its request line, the status lines the
// daemon reads back from it and the kernel's route table it finds the gateway in. An even
// first byte gives datagrams: the request's nonce (12 bytes), a lease byte, the internal
// port (2 bytes), then each datagram after a length byte. An odd one gives text.

#include "FuzzSupport.h"
#include "core/access/DirectPortMapping.h"
#include "core/helpers/RouterMappingHelper.h"
#include "core/platform/Time.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>

namespace {

using namespace velkin;
using helpers::RouterReplies;

// inet_pton returns 1 only for a complete dotted quad, so an empty string or "10.0.1" fails here.
bool ipv4(const std::string& text) {
    in_addr ignored{};
    return ::inet_pton(AF_INET, text.c_str(), &ignored) == 1;
}

// Cuts up to count bytes off the front of the caller's view. substr clamps, so a short input
// yields what is left instead of throwing.
std::string_view take(std::string_view& input, std::size_t count) {
    const auto piece = input.substr(0, count);
    input.remove_prefix(piece.size());
    return piece;
}

void datagram(std::string_view reply, std::string_view nonce, std::chrono::seconds lease, int internalPort) {
    const bool pcpAnswer = RouterReplies::answersPCP(reply, nonce);
    // A first byte of 0 is the NAT-PMP version, which an older router may send to a PCP request,
    // so the length rule spares it. Other accepted answers need the 24-byte PCP header plus 36
    // bytes of MAP data.
    if (pcpAnswer && reply[0] != 0) FUZZ_CHECK(reply.size() >= 60);
    if (const auto mapping = RouterReplies::pcpMapping(reply, nonce, lease)) {
        FUZZ_CHECK(pcpAnswer);
        FUZZ_CHECK(mapping->lifetime.count() >= 0 && mapping->lifetime <= lease);
        FUZZ_CHECK(mapping->externalPort >= 0 && mapping->externalPort <= 65535);
        // A zero lease deletes the mapping, so only then may the address be empty.
        FUZZ_CHECK(ipv4(mapping->externalAddress) || (lease.count() == 0 && mapping->externalAddress.empty()));
    } else {
        FUZZ_CHECK(mapping.error() != helpers::RouterFailure::silent);
    }

    if (RouterReplies::answersNATPMPAddress(reply)) FUZZ_CHECK(reply[0] == 0);
    if (const auto address = RouterReplies::natpmpAddress(reply)) FUZZ_CHECK(ipv4(*address));
    else FUZZ_CHECK(address.error() == helpers::RouterFailure::refused);

    if (RouterReplies::answersNATPMPMapping(reply, internalPort)) FUZZ_CHECK(reply[0] == 0);
    // A NAT-PMP mapping answer carries no external address, so the caller supplies one.
    if (const auto mapping = RouterReplies::natpmpMapping(reply, "93.184.216.34", lease)) {
        FUZZ_CHECK(mapping->lifetime.count() >= 0 && mapping->lifetime <= lease);
        FUZZ_CHECK(mapping->externalPort >= 0 && mapping->externalPort <= 65535);
    } else {
        FUZZ_CHECK(mapping.error() != helpers::RouterFailure::silent);
    }
}

void statusLine(std::string_view line) {
    // A fixed clock keeps a run repeatable: the same input gives the same expiry checks.
    const auto now = platform::WallTime(std::chrono::seconds(1'800'000'000));
    const auto status = access::DirectPortMapping::decodeStatus(line, 8443, now);
    if (!status) return;
    using State = access::DirectPortMappingState;
    FUZZ_CHECK(status->state != State::off);  // the helper never reports it
    if (status->state == State::active) {
        // The port must equal the 8443 handed to decodeStatus above.
        FUZZ_CHECK(status->externalAddress && ipv4(*status->externalAddress) && status->externalPort == 8443);
        const auto expiry = platform::parseInternetTime(status->expiresAt.value());
        FUZZ_CHECK(expiry && *expiry > now && *expiry - now <= access::DirectPortMapping::longestLease);
        FUZZ_CHECK(!status->error);
    } else {
        FUZZ_CHECK(!status->externalAddress && !status->externalPort && !status->expiresAt);
        if (status->state == State::error) FUZZ_CHECK(status->error && !status->error->empty());
    }
}

void requestLine(std::string_view line) {
    const auto request = helpers::RouterMappingRequest::parse(line);
    if (!request) {
        FUZZ_CHECK(request.error().status == 400);
        return;
    }
    FUZZ_CHECK(ipv4(request->address));
    // Port 0 is refused in a request, while the external port in a router's reply may be 0.
    FUZZ_CHECK(request->internalPort >= 1 && request->internalPort <= 65535);
    FUZZ_CHECK(request->externalPort >= 1 && request->externalPort <= 65535);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::bytes(data, size);
    if (fuzz::takeByte(input) & 1) {
        for (auto line : fuzz::split(input, '\n')) {
            statusLine(line);
            requestLine(line);
        }
        if (const auto gateway = helpers::defaultGateway(input)) FUZZ_CHECK(ipv4(*gateway));
        return 0;
    }
    auto nonce = std::string(take(input, 12));
    // take may return fewer than 12 bytes; zero padding keeps the nonce at full length.
    nonce.resize(12, '\0');
    const auto lease = fuzz::takeByte(input) & 1 ? helpers::RouterMappingClient::longestLease : std::chrono::seconds(0);
    // Read in its own statement because the operands of | have no fixed order. Bytes 0x1F and 0x90
    // give 31 * 256 + 144 = 8080.
    const int high = fuzz::takeByte(input);
    const int internalPort = high << 8 | fuzz::takeByte(input);
    // Each turn uses up at least the length byte, so the loop ends. Length 0 tests an empty
    // datagram, and a length past the end takes the rest: 3 followed by two bytes gives a two-byte
    // datagram.
    while (!input.empty()) {
        const auto length = fuzz::takeByte(input);
        datagram(take(input, length), nonce, lease, internalPort);
    }
    return 0;
}
