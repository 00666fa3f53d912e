#pragma once
// Device access: the one object that owns the encrypted device listeners, the table of
// accepted device connections, the paired-device registry, the TLS identity and the saved
// direct-access settings.
//
// The runtime builds it on the loop, starts the server-mode listener, resumes it and shuts
// it down once. Every listener kind carries a generation: a connection is served only while
// its generation is its kind's current one, so replacing or switching off a listener takes
// its connections' rights away at once, before they have closed. State files that fail to
// load never stop the daemon: their sentence is kept and reported by the status replies and
// by every operation that needs them.
//
// In desktop mode the nearby listener follows the computer's local address: a check every
// 5 seconds moves it when the address changes and closes it while there is none; the direct
// listener follows it too. Direct access may have its port mapped on the router, and relay
// access feeds devices to a loopback listener through the relay bridge; both helpers are
// driven through interfaces the runtime fills. It also owns the account link, the managed
// hostname and the push engine (built on first use); push registrations follow the link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/access/ClosingConnections.h"
#include "core/api/ConnectionAdmission.h"
#include "core/access/DeviceListener.h"
#include "core/access/DirectAccessStorage.h"
#include "core/access/HostedAccountLink.h"
#include "core/access/ManagedDNSController.h"
#include "core/access/DirectPortMapping.h"
#include "core/access/LocalNetworkAddresses.h"
#include "core/access/LocalNetworkIdentity.h"
#include "core/access/LocalNetworkRegistry.h"
#include "core/access/RelayAccessStorage.h"
#include "core/access/RelayBridge.h"
#include "core/access/ServerConfiguration.h"
#include "core/api/DeviceAccess.h"
#include "core/api/HTTPConnection.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/push/PushNotifications.h"

namespace velkin::service {
class AccessService;
}

namespace velkin::access {

class LocalNetworkController final : public api::DeviceAccess {
public:
    struct Options {
        std::filesystem::path directory;
        std::string administratorToken;  // its Base64 text
        int lanPort = 47669;
        int directPort = 47670;
        std::optional<ServerConfiguration> serverConfiguration;
        // Without it nearby access never starts by itself before it was first configured.
        bool allowInsecureLoopback = false;
        StateFileSystem files = StateFileSystem::system();
        // Every user of the local address list asks this.
        LocalNetworkAddressProvider addressProvider = localNetworkAddresses;
        // Announces the nearby listener (a server name and port) or withdraws it (none).
        std::function<void(const std::optional<std::string>& serverName, int port)> publishDiscovery;
        // Clocks and outbound seams of the account link and the managed hostname (tests).
        HostedAccountLink::Options account;
        ManagedDNSController::Options managedDNS;
        // Maps the direct port on the router; without one an automatic configuration reports
        // that the router helper is unavailable.
        std::shared_ptr<DirectPortMappingManaging> directMapper;
        // Runs the relay connection; without one relay access reports that its helper is
        // unavailable.
        std::shared_ptr<RelayBridgeManaging> relayBridge;
        // The open-file limit the device connection table is sized by (`unauthorizedPlaces`);
        // none: the process's soft limit when the controller is built.
        std::optional<std::uint64_t> openFileLimit;
    };

    static constexpr auto connectionLifetime = std::chrono::seconds(15);
    static constexpr int maximumPairingAttempts = 20;
    static constexpr auto pairingWindow = std::chrono::seconds(60);
    // One host's share of the pairing attempts in one window (a host as `deviceSource` names
    // it), so that one host cannot take every attempt: five a minute are more than a person
    // pairing needs. Relay connections all come from the relay bridge on loopback and share
    // no address, so no host share counts them.
    static constexpr int maximumPairingAttemptsPerSource = 5;
    // One paired device's share of the connections, once its token has authorized them:
    // beyond it, the device's oldest connection gives its place to its newest. So that one
    // device leaving requests open (a fault, or stale connections from a network it has
    // left) cannot keep the others out; a phone needs a few at once.
    static constexpr std::size_t maximumAuthorizedConnectionsPerDevice = 16;
    // The places all paired devices hold together. The rest of the table is always left to
    // connections still on their way to authorization, whose oldest gives way to a newcomer
    // (`api::ConnectionAdmission`), so a device finds room to present its token however many places
    // the others hold. When the devices hold all of these, they share them out evenly.
    static constexpr std::size_t maximumAuthorizedConnections = 48;
    // The places left to connections on their way to authorization, U. Each keeps its place
    // for at least U / r seconds under r arrivals a second, so U is as large as the open-file
    // limit allows, up to a ceiling: at 1,000 a second 1,024 places last a second, three
    // times a handshake and head over a 150 ms round trip. A place costs one descriptor and
    // about 2.7 kB until its peer's whole ClientHello has arrived (the listener makes no TLS
    // state before, `DeviceListener`), about 17 kB once its handshake is through: 1,072
    // places hold 3 MB (idle) to 18 MB (handshakes done) over the idle daemon's 15 MB
    // (`DeviceAccessBench`, Release). Half of the descriptors left after
    // `reservedDescriptors` go to them, the other half to as many places for connections
    // waiting for their peers' close_notify (`ClosingConnections`). So device connections
    // hold at most 2 U + 48 + `maximumAnsweringConnections` descriptors, 144 fewer than the
    // limit at any limit from 288 up: the table, the answering and the closing ones.
    static constexpr std::size_t maximumUnauthorizedConnections = 1024;
    static constexpr std::size_t minimumUnauthorizedConnections = 16;
    // Descriptors kept for all else: the history database, IRC connections, listeners,
    // helpers.
    static constexpr std::uint64_t reservedDescriptors = 256;
    static std::size_t unauthorizedPlaces(std::uint64_t openFileLimit);
    // One host's share of the places left to connections on their way to authorization: once
    // the table is full, the host holding the most beyond it gives up its own oldest, so that
    // one host at whatever rate never pushes out another's (`api::ConnectionAdmission`). A phone has
    // a request and a poll on their way at most, a household behind one address a few of
    // each; a host flooding alone holds nearly all of U, far more. At most half of U, so
    // that in the smallest tables too one host flooding holds more than its share.
    static constexpr std::size_t maximumUnauthorizedConnectionsPerHost = 16;
    static api::ConnectionAdmission::Limits admissionLimits(std::uint64_t openFileLimit);
    // Connections that gave their place up to another's but still finish their answer (a
    // parked poll's reply, a 503): so that a device opening connections as fast as it can
    // holds a bounded number of descriptors. Beyond it, a displaced connection closes without
    // an answer.
    static constexpr std::size_t maximumAnsweringConnections = 64;
    static constexpr auto addressCheckInterval = std::chrono::seconds(5);

    // Loads the registry and the direct settings; a failure is recorded, never returned.
    LocalNetworkController(platform::Loop& loop, service::AccessService* service, Options options);
    ~LocalNetworkController() override;
    LocalNetworkController(const LocalNetworkController&) = delete;
    LocalNetworkController& operator=(const LocalNetworkController&) = delete;

    // Starts the periodic work after start-up.
    void resume();
    // Stops everything: no listener is open afterwards and every counter has moved on.
    void shutdown();
    // Server mode: binds the encrypted listener.
    Future<void> startServer();
    // Called with 503 when the server listener stops on its own. Set by the runtime.
    std::function<void(const APIError&)> onServerFailure;

    Status requireDesktopConfiguration() const;
    Result<LocalNetworkRegistry*> readyRegistry();
    Result<const LocalNetworkIdentity*> readyIdentity();

    // One pass of the desktop address check: brings the nearby listener up on a current
    // address, moves it when its address went away, and closes it while there is none.
    void reconcileLocalAddresses();


    // DeviceAccess.
    std::expected<void, api::DeviceRefusal> authorize(const std::vector<std::string>& authorization,
                                                      const api::HTTPChannel& channel,
                     api::DeviceRequestKind request) override;
    Result<std::string> authenticatedDeviceID(const api::HTTPChannel& channel) const override;
    std::function<Status()> reauthorizer(const std::vector<std::string>& authorization,
                                         const api::HTTPChannel& channel) override;
    Status admitPairingAttempt(const api::HTTPChannel& channel, const api::LocalNetworkPairRequest* request) override;
    Result<boost::json::value> pair(const api::LocalNetworkPairRequest& request,
                                    const api::HTTPChannel& channel) override;
    Result<boost::json::value> renameDevice(const api::PairedDeviceNameRequest& request,
                                            const api::HTTPChannel& channel) override;
    boost::json::value status() const override;
    Result<boost::json::value> revoke(const std::string& deviceId) override;
    Result<boost::json::value> disable() override;
    Future<boost::json::value> invitation(const std::string& address) override;
    boost::json::value connectionsStatus() override;
    Future<boost::json::value> configureAway(const api::ConnectionsAwayRequest& request) override;
    Future<boost::json::value> connectionInvitation(const api::ConnectionsInvitationRequest& request) override;
    // The routes a device can reach the bouncer by now, with the identity (version 2 or 3).
    Result<boost::json::value> connectionRoutes(int version) override;
    boost::json::value relayStatus() const override;
    Future<boost::json::value> configureRelay(const api::RelayAccessRequest& request) override;
    Result<boost::json::value> relayInvitation() override;
    Future<boost::json::value> applyRelayConfiguration(const api::RelayAccessRequest& request,
                                                       std::optional<std::int64_t> awayOperation);
    // The port the relay listener is bound to on 127.0.0.1; 0 when none.
    std::uint16_t relayListenPort() const;
    boost::json::value directStatus() const override;
    Result<boost::json::value> directInvitation() override;
    Future<boost::json::value> configureDirect(const api::DirectAccessRequest& request) override;
    // Applies direct settings; an away operation passes its number so that a bind that
    // completes after the operation was superseded is refused.
    Future<boost::json::value> applyDirectConfiguration(const api::DirectAccessRequest& request,
                                                        std::optional<std::int64_t> awayOperation);

    // The account link (LocalNetworkControllerAccount.cpp).
    boost::json::value accountStatus() override;
    boost::json::value pairedAccountStatus() override;
    Result<boost::json::value> prepareAccount() override;
    Future<boost::json::value> activateAccount() override;
    Future<boost::json::value> refreshAccount() override;
    Result<boost::json::value> prepareHostedAccount() override;
    Future<boost::json::value> activateHostedAccount() override;
    // The account link's change hook: push registrations follow it and a hosted link's IRC
    // ident goes to the service.
    void reconcileAccountRelay();
    HostedAccountLink& account() { return *hostedAccount; }

    // The managed hostname.
    boost::json::value managedDNSStatus() override;
    Result<boost::json::value> configureManagedDNS(const api::ManagedDNSRequest& request) override;
    // Push notifications: the one engine, built on first use, and the calling device's
    // settings.
    push::PushNotifications& push();
    Result<boost::json::value> pushSettings(const api::HTTPChannel& channel) override;
    Future<boost::json::value> configurePush(const push::PushSettingsRequest& request,
                                             const api::HTTPChannel& channel) override;

    // The port the server listener is bound to (a test may bind port 0); 0 when none.
    std::uint16_t serverListenPort() const;
    // The port the nearby listener is bound to; 0 when none.
    std::uint16_t lanListenPort() const;
    // The port the direct listener is bound to; 0 when none.
    std::uint16_t directListenPort() const;

private:
    // Tests count the device connections held.
    friend class LocalNetworkControllerTestPeer;

    enum class AccessKind { lan, direct, relay };

    struct Connection {
        std::weak_ptr<api::HTTPConnection> connection;
        AccessKind kind;
        std::int64_t generation;
        std::optional<std::string> deviceId;
        platform::TaskHandle deadline;
        // The host whose share of pairing attempts the connection counts against; none for
        // relay connections.
        std::optional<std::string> source;
        // Its place in `admission`; none once it has given its place up (displaced, or
        // refused one) and only finishes its answer.
        std::optional<api::ConnectionAdmission::Ticket> ticket;
    };

    bool serverMode() const { return options.serverConfiguration.has_value(); }
    std::int64_t currentGeneration(AccessKind kind) const;
    bool kindServing(AccessKind kind) const;
    bool accessEnabled(const api::HTTPChannel* channel) const;
    bool accessEnabled(AccessKind kind, std::int64_t generation) const;

    // Admission of one accepted connection of a listener built for `generation`.
    void admit(AccessKind kind, std::int64_t generation, std::unique_ptr<DeviceStream> stream);
    void closeConnections(const std::function<bool(const Connection&)>& which);
    // The connection holding `ticket` gave its place up to a newcomer. A stranger's leaves
    // the table at once and closes; a device's request is answered first (`answering`).
    void displace(api::ConnectionAdmission::Ticket ticket);
    // The entry no longer holds a place, and only finishes its answer.
    void giveUpPlace(Connection& connection);
    // Takes the connection out of the table and gives up its place; what is left to close.
    std::weak_ptr<api::HTTPConnection> forget(std::map<const api::HTTPChannel*, Connection>::iterator entry);
    // The paired device a request's "Authorization" values name, or none (any refusal).
    std::optional<std::string> bearerDevice(const std::vector<std::string>& authorization) const;
    // Whether `token` (Base64 text) is the administrator's.
    bool isAdministratorToken(std::string_view token) const;
    void shutdownDirect();
    Result<boost::json::value> completeDirectBind(std::int64_t change, std::int64_t attempt,
                                                  std::optional<std::int64_t> awayOperation,
                                                  const DirectAccessConfiguration& next, DeviceListener bound);
    void reconcileDirectAddress(const std::vector<LocalNetworkAddress>& addresses);
    void startMapping(const DirectAccessConfiguration& configuration);
    void mappingUpdated(std::int64_t generation, const DirectAccessConfiguration& configuration,
                        const DirectPortMappingStatus& status);
    // The direct step of an away operation; settles once direct access has been applied.
    Future<boost::json::value> awayDirectStep(bool enabled, std::int64_t operation);
    Future<boost::json::value> awayRelayStep(const api::ConnectionsAwayRequest& request, std::int64_t operation);
    void shutdownRelay();
    Result<boost::json::value> completeRelayBind(std::int64_t change, std::int64_t attempt,
                                                 std::optional<std::int64_t> awayOperation,
                                                 const RelayAccessConfiguration& next, DeviceListener bound);
    void relayUpdated(std::int64_t generation, const RelayAccessConfiguration& configuration,
                      const RelayBridgeStatus& status);
    // True while the account link manages relay access (never, until the link exists).
    bool accountManagesRelay() const {
        const auto& credentials = hostedAccount->credentials();
        return hostedAccount->storageError() || (credentials && credentials->active);
    }
    // Starts (or moves) the nearby listener on `address`; overtaken starts fail with 409.
    Future<void> listen(const std::string& address);
    void shutdownLAN();
    Status installListener(const std::string& address, std::int64_t attempt,
                           const std::shared_ptr<boost::asio::ssl::context>& context);
    Status requireAvailableAddress(const std::string& address) const;
    void publish(const std::optional<std::string>& serverName) const;
    void serverListenerStopped(std::int64_t generation);

    Result<boost::json::value> routeInvitation(const boost::json::value& routes);
    // Makes the account's relay setup the saved, enabled relay access.
    Status adoptAccountRelay(const RelaySetup& setup);
    // Passes the public address the direct route is reached at to the managed hostname.
    void updateManagedDNSAddress();
    // A later configuration request cancels what is left of a running away operation.
    void supersedeAwayConfiguration() { ++awayChange; }

    platform::Loop& loop;
    service::AccessService* service;
    Options options;
    std::string administrativeTokenHash;

    std::optional<LocalNetworkRegistry> registry;
    std::optional<std::string> initializationError;
    std::optional<LocalNetworkIdentity> identity;
    bool automaticallyStartNearby = false;
    platform::TaskHandle networkCheck;

    std::optional<DeviceListener> listener;
    std::optional<std::string> listeningAddress;
    std::int64_t generation = 0;
    bool transitioning = false;
    std::optional<std::string> error;

    std::optional<DirectAccessStorage> directStorage;
    std::optional<std::string> directInitializationError;
    std::optional<std::string> directError;
    std::optional<DeviceListener> directListener;
    std::optional<std::string> directListeningAddress;
    bool directTransitioning = false;
    std::int64_t directGeneration = 0;
    std::int64_t directChange = 0;
    DirectPortMappingStatus mapping;
    std::int64_t mappingGeneration = 0;
    std::shared_ptr<DirectPortMappingManaging> directMapper;

    std::shared_ptr<RelayBridgeManaging> relayBridge;
    std::optional<RelayAccessStorage> relayStorage;
    std::optional<std::string> relayInitializationError;
    std::optional<std::string> relayError;
    std::optional<DeviceListener> relayListener;
    std::int64_t relayGeneration = 0;
    std::int64_t relayChange = 0;
    bool relayTransitioning = false;
    RelayBridgeStatus relayState;

    std::int64_t awayChange = 0;

    std::unique_ptr<HostedAccountLink> hostedAccount;
    std::unique_ptr<ManagedDNSController> managedDNS;

    std::map<const api::HTTPChannel*, Connection> connections;
    // The places of `connections`, and per place its entry's key.
    api::ConnectionAdmission admission;
    std::unordered_map<api::ConnectionAdmission::Ticket, const api::HTTPChannel*> channelsByTicket;
    // Entries of `connections` without a place.
    std::size_t answering = 0;
    // Connections out of the table waiting for their peers' close_notify, of every listener.
    std::shared_ptr<ClosingConnections> closing;
    std::optional<platform::MonoTime> attemptWindow;  // none: the distant past
    int pairingAttempts = 0;
    // Per host, in the current window: at most one entry per admitted attempt, all dropped
    // when the next window starts.
    std::unordered_map<std::string, int> pairingAttemptsBySource;

    std::unique_ptr<push::PushNotifications> pushEngine;

    // Held weakly by listener, connection and timer callbacks that may outlive the controller.
    std::shared_ptr<LocalNetworkController*> alive;
};

}  // namespace velkin::access
