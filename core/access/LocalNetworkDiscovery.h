#pragma once
// The DNS-SD announcement of the nearby listener ("_elvane._tcp" in "local"), made through
// the system's Avahi daemon so that devices on the same network can find the bouncer.
//
// Avahi is spoken to over D-Bus, which may block; so the publisher owns a thread of its
// own and the event loop only hands it the latest publication, never waiting for it. The
// daemon runs without Avahi or D-Bus too: the publication then waits for them to appear, and
// is made again whenever avahi-daemon restarts. Nothing is reported back: pairing carries
// the address, so devices never depend on the announcement.

#include <memory>
#include <optional>
#include <string>

namespace velkin::access {

class LocalNetworkDiscovery {
public:
    // Starts the publisher's thread; it cannot fail, whether or not Avahi is running.
    LocalNetworkDiscovery();
    // Withdraws the announcement and ends the thread.
    ~LocalNetworkDiscovery();
    LocalNetworkDiscovery(const LocalNetworkDiscovery&) = delete;
    LocalNetworkDiscovery& operator=(const LocalNetworkDiscovery&) = delete;

    // Announces `serverName` (the TLS identity's, ending in ".local") on `port`, replacing
    // what was announced; no server name withdraws. Safe from any thread; never blocks on
    // the publisher.
    void publish(const std::optional<std::string>& serverName, int port);

    // The instance name announced for a server name: without its ".local" suffix.
    static std::string instanceName(const std::string& serverName);

    struct State;

private:
    std::unique_ptr<State> state;
};

}  // namespace velkin::access
