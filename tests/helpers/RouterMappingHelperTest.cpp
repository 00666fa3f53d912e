// The router program's protocol work against a scripted router on loopback: PCP mapping,
// renewal and deletion, the fall back to NAT-PMP when the router answers in version 0, a
// silent router, and finding the default gateway.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/helpers/RouterMappingHelper.h"

namespace {

using namespace std::chrono_literals;
using velkin::helpers::RouterMappingClient;
using velkin::helpers::RouterMappingRequest;

// Answers each datagram with what `answer` makes of it (nothing for an empty reply), sent
// `copies` times.
class ScriptedRouter {
public:
    explicit ScriptedRouter(std::function<std::string(const std::string&)> answer, int copies = 1)
        : answer(std::move(answer)), copies(copies) {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        timeval tick{0, 20000};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        worker = std::thread([this] { serve(); });
    }
    ~ScriptedRouter() {
        stopping = true;
        worker.join();
        ::close(socket);
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::uint16_t port = 0;

private:
    void serve() {
        while (!stopping) {
            char buffer[1100];
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            auto n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n <= 0) continue;
            std::string request(buffer, static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            auto reply = answer(request);
            for (int copy = 0; copy < copies && !reply.empty(); ++copy)
                ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }
    std::function<std::string(const std::string&)> answer;
    int copies = 1;
    int socket = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::mutex mutex;
    std::vector<std::string> requests;
};

std::uint32_t readU32(const std::string& bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 8) |
           static_cast<std::uint8_t>(bytes[at + 3]);
}

const RouterMappingRequest mappingRequest{"10.77.0.1", 47670, 8443, "6f1d2c3b-4a59-4e68-8d7c-6b5a4f3e2d1c"};

TEST(RouterMappingHelperTest, PCPMapsRenewsAndDeletesUnderItsOwnNonce) {
    ScriptedRouter router([](const std::string& request) {
        if (request.size() != 60 || request[0] != 2) return std::string();
        std::string reply = request;
        reply[1] = static_cast<char>(0x81);
        reply[2] = 0;
        reply[3] = 0;                       // success
        reply.replace(8, 4, "\0\0\0\7", 4);  // epoch
        reply.replace(12, 12, std::string(12, '\0'));
        // The router grants the requested lease and port on 93.184.216.34.
        reply.replace(44, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x5D\xB8\xD8\x22", 16));
        return reply;
    });
    RouterMappingClient client("127.0.0.1", router.port, 20ms, 3);
    auto mapped = client.map(mappingRequest, 180s);
    ASSERT_TRUE(mapped) << mapped.error().description;
    EXPECT_EQ(client.protocol(), RouterMappingClient::Protocol::pcp);
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 180s);
    ASSERT_TRUE(client.map(mappingRequest, 180s));
    ASSERT_TRUE(client.map(mappingRequest, 0s));

    auto requests = router.received();
    ASSERT_EQ(requests.size(), 3u);
    const auto& first = requests[0];
    EXPECT_EQ(readU32(first, 4), 180u);
    EXPECT_EQ(first.substr(8, 16), std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x0A\x4D\x00\x01", 16));
    EXPECT_EQ(first.substr(24, 4), "\x6F\x1D\x2C\x3B");  // the owner's bytes
    EXPECT_EQ(first[36], 6);                              // TCP
    EXPECT_EQ(first.substr(40, 4), "\xBA\x36\x20\xFB");   // 47670 → 8443
    EXPECT_EQ(requests[1].substr(24, 12), first.substr(24, 12));
    EXPECT_EQ(readU32(requests[2], 4), 0u);
}

TEST(RouterMappingHelperTest, NATPMPRouterIsUsedWhenItAnswersVersionZero) {
    ScriptedRouter router([](const std::string& request) {
        if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);  // unsupported version
        if (request.size() == 2) return std::string("\0\x80\0\0\0\0\0\x09\x5D\xB8\xD8\x22", 12);
        if (request.size() == 12 && request[1] == 2) {
            std::string reply("\0\x82\0\0\0\0\0\x09", 8);
            reply += request.substr(4, 4);                                   // ports
            reply += request.substr(8, 4) == std::string(4, '\0') ? request.substr(8, 4) : std::string("\0\0\0\x78", 4);
            return reply;
        }
        return std::string();
    });
    RouterMappingClient client("127.0.0.1", router.port, 20ms, 3);
    auto mapped = client.map(mappingRequest, 180s);
    ASSERT_TRUE(mapped) << mapped.error().description;
    EXPECT_EQ(client.protocol(), RouterMappingClient::Protocol::natpmp);
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 120s);
    ASSERT_TRUE(client.map(mappingRequest, 0s));
    auto requests = router.received();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(readU32(requests[3], 8), 0u);
}

TEST(RouterMappingHelperTest, NATPMPRenewalReportsTheRoutersCurrentPublicAddress) {
    // The router's public address changes between the first mapping and its renewal, as it
    // does when the provider hands out a new one.
    std::atomic<int> addressQueries{0};
    ScriptedRouter router([&](const std::string& request) {
        if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);
        if (request.size() == 2) {
            auto reply = std::string("\0\x80\0\0\0\0\0\x09", 8);
            return reply + (addressQueries++ == 0 ? std::string("\x5D\xB8\xD8\x22", 4) : std::string("\x5D\xB8\xD8\x23", 4));
        }
        if (request.size() == 12 && request[1] == 2)
            return std::string("\0\x82\0\0\0\0\0\x09", 8) + request.substr(4, 4) + std::string("\0\0\0\x78", 4);
        return std::string();
    });
    RouterMappingClient client("127.0.0.1", router.port, 20ms, 3);
    auto first = client.map(mappingRequest, 180s);
    ASSERT_TRUE(first) << first.error().description;
    EXPECT_EQ(first->externalAddress, "93.184.216.34");
    auto renewed = client.map(mappingRequest, 180s);
    ASSERT_TRUE(renewed) << renewed.error().description;
    EXPECT_EQ(renewed->externalAddress, "93.184.216.35");
}

TEST(RouterMappingHelperTest, LateDuplicateAnswerIsNotTakenForTheNextRequest) {
    // A slow router answers both the request and its retransmission: the second copy still
    // waits on the socket when the next request goes out.
    ScriptedRouter router([](const std::string& request) {
        if (request[0] == 2) return std::string("\0\x81\0\x01\0\0\0\0", 8);
        if (request.size() == 2) return std::string("\0\x80\0\0\0\0\0\x09\x5D\xB8\xD8\x22", 12);
        if (request.size() == 12 && request[1] == 2)
            return std::string("\0\x82\0\0\0\0\0\x09", 8) + request.substr(4, 4) + std::string("\0\0\0\x78", 4);
        return std::string();
    }, 2);
    RouterMappingClient client("127.0.0.1", router.port, 20ms, 3);
    auto mapped = client.map(mappingRequest, 180s);
    ASSERT_TRUE(mapped) << mapped.error().description;
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 120s);
}

TEST(RouterMappingHelperTest, SilentOrRefusingRoutersAndTheGatewayTable) {
    ScriptedRouter silent([](const std::string&) { return std::string(); });
    RouterMappingClient client("127.0.0.1", silent.port, 10ms, 2);
    auto unanswered = client.map(mappingRequest, 180s);
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().status, 504);
    EXPECT_EQ(silent.received().size(), 2u);

    ScriptedRouter refusing([](const std::string& request) {
        std::string reply = request;
        reply[1] = static_cast<char>(0x81);
        reply[3] = 8;  // no resources
        return reply;
    });
    RouterMappingClient refused("127.0.0.1", refusing.port, 20ms, 2);
    EXPECT_EQ(refused.map(mappingRequest, 180s).error().description, "The router refused the port mapping.");

    auto table = "Iface\tDestination\tGateway \tFlags\n"
                 "veth0\t00004D0A\t00000000\t0001\n"
                 "veth0\t00000000\tFE004D0A\t0003\n";
    EXPECT_EQ(velkin::helpers::defaultGateway(table), "10.77.0.254");
    EXPECT_EQ(velkin::helpers::defaultGateway("Iface\tDestination\tGateway\n"), std::nullopt);
    EXPECT_FALSE(RouterMappingRequest::parse(R"({"version":1,"address":"::1","internalPort":1,"externalPort":1,"owner":"x"})"));
}

}  // namespace
