// The router program's UPnP IGD client against a stand-in gateway on loopback: a root
// description and a SOAP control point that records each action, with the outside address
// the case needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>

#include "core/helpers/RouterMappingHelper.h"

namespace {

using namespace std::chrono_literals;
using velkin::helpers::RouterIGDClient;
using velkin::helpers::RouterMappingRequest;

// WANIPConnection sits three devices deep, root to WANDevice to WANConnectionDevice, which is
// where an IGD client looks for it. The control URLs are relative, so they resolve against the
// address the description came from and hold for whatever port the gateway got.
constexpr const char* igdDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>
</device></deviceList></device></deviceList></device></root>)";

// Serves the description and answers SOAP actions; records the action bodies.
class GatewayStandIn {
public:
    // Listens on a port the kernel picks, since sin_port stays zero. Once the constructor returns,
    // descriptionURL() can be used: a connection made before serve() first polls waits in the
    // listen backlog.
    explicit GatewayStandIn(std::string externalAddress = "93.184.216.34") : externalAddress(std::move(externalAddress)) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~GatewayStandIn() {
        // The flag comes first, or join() would never return; the listener is closed only after
        // the join, so serve() never polls a closed or reused descriptor.
        stopping = true;
        worker.join();
        ::close(listener);
    }
    std::vector<std::string> actions() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::string descriptionURL() const { return "http://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml"; }
    std::uint16_t port = 0;

private:
    // Takes one connection at a time and one request from each, answers it and closes. Any GET
    // gets the description, whatever its path; everything else is treated as a SOAP action and
    // recorded.
    void serve() {
        while (!stopping) {
            pollfd entry{listener, POLLIN, 0};
            // The 20 ms limit lets the loop notice the stopping flag when no client comes.
            if (::poll(&entry, 1, 20) <= 0) continue;
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char buffer[4096];
            // Head, then as much body as Content-Length says.
            while (true) {
                auto n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                auto end = request.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto lengthAt = request.find("Content-Length: ");
                // Without a length in the head the request ends at the blank line, as a GET does.
                // A match past the end of the head belongs to the body and does not count.
                if (lengthAt == std::string::npos || lengthAt > end) break;
                auto length = std::stoul(request.substr(lengthAt + 16));
                // The body begins 4 bytes after `end`, past the blank line: with the head ending
                // at 200 and a length of 300, reading goes on until 504 bytes are in.
                if (request.size() >= end + 4 + length) break;
            }
            std::string body;
            if (request.starts_with("GET")) {
                body = igdDescription;
            } else {
                {
                    // Recorded before the reply is sent, so an action whose call has returned to
                    // the test is already in actions().
                    std::lock_guard lock(mutex);
                    seen.push_back(request.substr(request.find("\r\n\r\n") + 4));
                }
                std::string inner;
                // The leading # matches the SOAPAction header, which joins service type and action
                // name with it. The last branch has no check of its own, so an action not named
                // above gets the deletion's answer.
                if (request.find("#GetExternalIPAddress") != std::string::npos)
                    inner = "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                            "<NewExternalIPAddress>" + externalAddress +
                            "</NewExternalIPAddress></u:GetExternalIPAddressResponse>";
                else if (request.find("#GetStatusInfo") != std::string::npos)
                    inner = "<u:GetStatusInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
                            "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                            "</NewLastConnectionError><NewUptime>600</NewUptime></u:GetStatusInfoResponse>";
                else if (request.find("#AddPortMapping") != std::string::npos)
                    inner = "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>";
                else
                    inner = "<u:DeletePortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"/>";
                body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
                       inner + "</s:Body></s:Envelope>";
            }
            auto reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }
    const std::string externalAddress;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
    // Guards `seen`, which the worker fills and the test thread copies.
    std::mutex mutex;
    std::vector<std::string> seen;
};

const RouterMappingRequest mappingRequest{"10.77.0.1", 47670, 8443, "6f1d2c3b-4a59-4e68-8d7c-6b5a4f3e2d1c"};

TEST(RouterIGDTest, MapsWithTheOwnerAsDescriptionAndDeletes) {
    GatewayStandIn gateway;
    auto client = RouterIGDClient::fromDescription(gateway.descriptionURL());
    ASSERT_TRUE(client) << sentence(client.error());
    const auto& request = mappingRequest;
    auto mapped = client->map(request, 180s);
    ASSERT_TRUE(mapped) << sentence(mapped.error());
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
    EXPECT_EQ(mapped->externalPort, 8443);
    EXPECT_EQ(mapped->lifetime, 180s);
    ASSERT_TRUE(client->map(request, 0s));

    // The public address is asked for before the mapping.
    auto actions = gateway.actions();
    // One address query, one mapping and one deletion. As the gateway records every action, the
    // count also shows that finding the client sent none and that the deletion did not ask for the
    // address again.
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_NE(actions[0].find("GetExternalIPAddress"), std::string::npos) << actions[0];
    for (auto field : {"<NewExternalPort>8443</NewExternalPort>", "<NewInternalPort>47670</NewInternalPort>",
                       "<NewInternalClient>10.77.0.1</NewInternalClient>", "<NewProtocol>TCP</NewProtocol>",
                       "<NewPortMappingDescription>6f1d2c3b-4a59-4e68-8d7c-6b5a4f3e2d1c</NewPortMappingDescription>",
                       "<NewLeaseDuration>180</NewLeaseDuration>"})
        EXPECT_NE(actions[1].find(field), std::string::npos) << field << "\n" << actions[1];
    EXPECT_NE(actions[2].find("DeletePortMapping"), std::string::npos) << actions[2];
    EXPECT_NE(actions[2].find("<NewExternalPort>8443</NewExternalPort>"), std::string::npos);

    // Nothing is expected to listen on port 1, so the description can't be fetched and no client
    // comes back.
    EXPECT_FALSE(RouterIGDClient::fromDescription("http://127.0.0.1:1/rootDesc.xml"));
}

// A gateway behind another NAT is found like any other (miniupnpc calls it not connected
// when its outside address is private) and is never asked for a mapping: the error names the
// missing public address, as PCP and NAT-PMP do.
class RouterIGDPrivateAddressTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RouterIGDPrivateAddressTest, IsFoundButMapsNothing) {
    GatewayStandIn gateway(GetParam());
    // descURL is a plain char pointer into this string, so the string has to be a named variable
    // that outlives the fromDevices call.
    auto url = gateway.descriptionURL();
    // Zeroing the struct leaves its next pointer null, which makes this a list of one device.
    UPNPDev discovered{};
    discovered.descURL = url.data();
    discovered.st = const_cast<char*>("urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    discovered.usn = const_cast<char*>("uuid:router");
    auto client = RouterIGDClient::fromDevices(&discovered);
    ASSERT_TRUE(client) << sentence(client.error());
    auto mapped = client->map(mappingRequest, 180s);
    ASSERT_FALSE(mapped) << mapped->externalAddress;
    EXPECT_EQ(sentence(mapped.error()),
              "The router has no public internet address. Use manual setup for direct access from the internet.");
    // Other actions are allowed here, as the client has to ask for the address to learn that it is
    // private.
    for (const auto& action : gateway.actions()) EXPECT_EQ(action.find("AddPortMapping"), std::string::npos) << action;
}

INSTANTIATE_TEST_SUITE_P(OutsideAddresses, RouterIGDPrivateAddressTest,
                         ::testing::Values("100.64.0.1", "100.127.255.254", "192.168.178.1", "10.0.0.138", "0.0.0.0"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::ranges::replace(name, '.', '_');
                             return name;
                         });

// Takes the same discovery path as the private-address test with only the outside address changed,
// which shows that the address, not the way the gateway was found, is what stops the mapping
// there.
TEST(RouterIGDTest, DiscoveredGatewayWithAPublicAddressMaps) {
    GatewayStandIn gateway;
    auto url = gateway.descriptionURL();
    UPNPDev discovered{};
    discovered.descURL = url.data();
    discovered.st = const_cast<char*>("urn:schemas-upnp-org:device:InternetGatewayDevice:1");
    discovered.usn = const_cast<char*>("uuid:router");
    auto client = RouterIGDClient::fromDevices(&discovered);
    ASSERT_TRUE(client) << sentence(client.error());
    auto mapped = client->map(mappingRequest, 180s);
    ASSERT_TRUE(mapped) << sentence(mapped.error());
    EXPECT_EQ(mapped->externalAddress, "93.184.216.34");
}

}  // namespace
