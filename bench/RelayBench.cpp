// Relay access in one process: a device request (a TLS connection with GET
// "/v2/connection-routes?version=3") through the stand-in relay and the relay bridge's
// forwarding, against the same request straight to the loopback relay listener; p50 and
// p99 of 1,000 each. Then the heap the bridge side and the stand-in hold together for 64
// device connections forwarded at once (an upper bound of the bridge's own share).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "core/access/LocalNetworkController.h"
#include "core/helpers/RelayBridgeHelper.h"
#include "core/platform/AsioLoop.h"
#include "core/platform/Crypto.h"
#include "support/DeviceTLSClient.h"
#include "support/RelayStandIn.h"
#include "support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
using velkin::access::RelaySetup;

// Measures two paths to one controller from a single process and a single loop. The controller
// gets this stub as its bridge, which reports online at once, so relay access can start and issue
// an invitation; the real forwarding is done by a RelayBridgeHelper built afterwards, when the
// controller's listening port is known. One device pairs over the straight path, and its token
// then serves both clients. The order matters: invitation, published bridge, pairing, timing, and
// last the idle connections for the heap figure.
struct BenchBridge : velkin::access::RelayBridgeManaging {
    // Calls back before start returns, so the caller has to be ready for the update inside its own
    // call.
    void start(const RelaySetup&, int, Update onUpdate) override { onUpdate({velkin::access::RelayBridgeState::online}); }
    void stop() override {}
};

// Takes a copy because it sorts, and rounds the index down: of 1,000 values, p50 reads index 499
// (from 499.5) and p99 index 989 (from 989.01). The list must not be empty, as size() - 1 would
// wrap; main leaves before that.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main() {
    // Declared first and so destroyed last, after the relay, controller, bridge and sockets that
    // use it.
    velkin::platform::Loop loop;
    velkin::testing::TempDirectory directory;
    auto setup = RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d",
                            velkin::platform::base64URLEncode(std::string(32, 'p')),
                            velkin::platform::base64URLEncode(std::string(32, 'c'))};
    velkin::testing::RelayStandIn relay(loop, setup.namespaceId, setup.publisherToken);
    velkin::access::LocalNetworkController::Options options{
        .directory = directory.path(),
        .administratorToken = velkin::platform::base64Encode(std::string(32, 'a')),
        .lanPort = 0,
        .directPort = 0,
        .allowInsecureLoopback = true,
        .addressProvider = [] { return std::vector<velkin::access::LocalNetworkAddress>{}; },
        .relayBridge = std::make_shared<BenchBridge>()};
    std::unique_ptr<velkin::access::LocalNetworkController> controller;
    std::optional<velkin::testing::DecodedInvitation> invited;
    // The controller is built and configured on the loop. The invitation is read only once the
    // configuration has settled, and filling invited is what ends the wait below.
    loop.execute([&] {
        controller = std::make_unique<velkin::access::LocalNetworkController>(loop, nullptr, std::move(options));
        controller->configureRelay({true, setup.code()}).onSettled([&](auto) {
            auto invitation = controller->relayInvitation();
            invited = velkin::testing::decodeInvitation(std::string(invitation->at("invitation").as_string()));
        });
    });
    if (!loop.runUntil([&] { return invited.has_value(); }, 10s)) return std::puts("relay access did not start"), 1;

    // Declared before the bridge, whose status callback appends here, so that it outlives the
    // bridge.
    std::vector<std::string> statuses;
    velkin::helpers::RelayBridgeHelper bridge(
        loop, {setup.host, 443, setup.namespaceId, setup.publisherToken, controller->relayListenPort()},
        {.connectTo = std::pair<std::string, std::uint16_t>{"127.0.0.1", relay.relayPort()},
         .authorityFile = velkin::testing::RelayStandIn::authorityFile(),
         .status = [&](const std::string& line) { statuses.push_back(line); }});
    loop.execute([&] { bridge.start(); });
    // A device connection can be forwarded only after the bridge has published, so the relayed
    // client has to wait for this.
    if (!loop.runUntil([&] { return relay.published(); }, 10s)) return std::puts("the bridge did not publish"), 1;

    auto token = velkin::platform::base64Encode(std::string(32, 'r'));
    velkin::testing::DeviceTLSClient straight{loop, controller->relayListenPort(), invited->certificateDER,
                                              invited->serverName};
    auto body = boost::json::serialize(boost::json::object{{"secret", invited->secret},
                                                           {"deviceId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                                           {"deviceName", "Bench"},
                                                           {"token", token}});
    // The reply is not looked at here; if pairing failed, the token would be refused and measure
    // would return an empty list.
    straight.request("POST", "/v2/pair", std::nullopt, body);
    // Uses the same certificate and server name as the straight client, since the TLS connection
    // ends at the controller on both paths.
    velkin::testing::DeviceTLSClient relayed{loop, relay.devicePort(), invited->certificateDER, invited->serverName};

    // Sends the requests one after another, so no time includes waiting behind another. One failed
    // or non-200 reply discards the whole series, and the empty list tells main to stop.
    auto measure = [&](const velkin::testing::DeviceTLSClient& client) {
        std::vector<double> times;
        for (int i = 0; i < 1000; ++i) {
            auto started = std::chrono::steady_clock::now();
            auto reply = client.request("GET", "/v2/connection-routes?version=3", token);
            if (!reply || reply->status != 200) return std::vector<double>{};
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        }
        return times;
    };
    auto direct = measure(straight);
    auto through = measure(relayed);
    if (direct.empty() || through.empty()) return std::puts("a request failed"), 1;
    std::printf("straight to the relay listener: p50 %.3f ms, p99 %.3f ms\n", percentile(direct, 0.5),
                percentile(direct, 0.99));
    std::printf("through relay and bridge:       p50 %.3f ms, p99 %.3f ms\n", percentile(through, 0.5),
                percentile(through, 0.99));

    // 64 devices connected through the relay at once, each forwarded and idle.
    auto before = mallinfo2().uordblks;
    // Keeps the sockets open until the heap has been read; dropping one would close its
    // connection.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> devices;
    auto& io = velkin::platform::asioContext(loop);
    for (int i = 0; i < 64; ++i) {
        auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
        boost::system::error_code ignored;
        // Plain TCP with no TLS handshake, so the connections stay idle. The error is ignored
        // because a failed connect shows as a lower attached count in the printed line.
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), relay.devicePort()}, ignored);
        devices.push_back(std::move(socket));
    }
    // The result is not checked: after 10 seconds the figures are printed with however many
    // connections were attached.
    loop.runUntil([&] { return bridge.attachedCount() >= 64; }, 10s);
    // Counts the heap of the whole process, so the client sockets above are included. A rise of
    // 2,097,152 bytes prints as 2.00 MiB, or 32 KiB for each of 64 connections.
    auto after = mallinfo2().uordblks;
    std::printf("64 forwarded device connections: %zu attached, heap +%.2f MiB (bridge side and stand-in together)\n",
                bridge.attachedCount(), static_cast<double>(after - before) / (1024.0 * 1024.0));
    devices.clear();
    loop.execute([&] { controller->shutdown(); });
    // The condition is never true, so the loop runs the full 100 ms and handles the closed sockets
    // and the shutdown before the objects are destroyed.
    loop.runUntil([] { return false; }, 100ms);
    return 0;
}
