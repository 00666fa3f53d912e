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
// The nearby and relay listeners, push, the account link, the managed hostname and the
// router mapping join here later; their places are marked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/access/DeviceListener.h"
#include "core/access/DirectAccessStorage.h"
#include "core/access/LocalNetworkIdentity.h"
#include "core/access/LocalNetworkRegistry.h"
#include "core/access/ServerConfiguration.h"
#include "core/api/DeviceAccess.h"
#include "core/api/HTTPConnection.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::service {
class BouncerService;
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
        StateFileSystem files = StateFileSystem::system();
    };

    static constexpr std::size_t maximumConnections = 64;
    static constexpr auto connectionLifetime = std::chrono::seconds(15);
    static constexpr int maximumPairingAttempts = 20;
    static constexpr auto pairingWindow = std::chrono::seconds(60);

    // Loads the registry and the direct settings; a failure is recorded, never returned.
    LocalNetworkController(platform::Loop& loop, service::BouncerService* service, Options options);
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

    // The routes a device can reach the bouncer by now, with the identity (version 2 or 3).
    Result<boost::json::value> connectionRoutes(int version);

    // DeviceAccess.
    Status authorize(const std::vector<std::string>& authorization, const api::HTTPChannel& channel) override;
    Result<std::string> authenticatedDeviceID(const api::HTTPChannel& channel) const override;
    Status admitPairingAttempt(const api::HTTPChannel& channel) override;
    Result<boost::json::value> pair(const api::LocalNetworkPairRequest& request,
                                    const api::HTTPChannel& channel) override;
    Result<boost::json::value> renameDevice(const api::PairedDeviceNameRequest& request,
                                            const api::HTTPChannel& channel) override;
    boost::json::value status() const override;
    Result<boost::json::value> revoke(const std::string& deviceId) override;
    boost::json::value directStatus() const override;
    Result<boost::json::value> directInvitation() override;

    // The port the server listener is bound to (a test may bind port 0); 0 when none.
    std::uint16_t serverListenPort() const;
    std::size_t connectionCount() const { return connections.size(); }

private:
    enum class AccessKind { lan, direct, relay };

    struct Connection {
        std::weak_ptr<api::HTTPConnection> connection;
        AccessKind kind;
        std::int64_t generation;
        std::optional<std::string> deviceId;
        platform::TaskHandle deadline;
    };

    bool serverMode() const { return options.serverConfiguration.has_value(); }
    std::int64_t currentGeneration(AccessKind kind) const;
    bool kindServing(AccessKind kind) const;
    bool accessEnabled(const api::HTTPChannel* channel) const;

    // Admission of one accepted connection of a listener built for `generation`.
    void admit(AccessKind kind, std::int64_t generation, std::unique_ptr<DeviceStream> stream);
    void closeConnections(const std::function<bool(const Connection&)>& which);
    void shutdownDirect();
    void serverListenerStopped(std::int64_t generation);

    Result<boost::json::value> routeInvitation(const boost::json::value& routes);

    platform::Loop& loop;
    service::BouncerService* service;
    Options options;
    std::string administrativeTokenHash;

    std::optional<LocalNetworkRegistry> registry;
    std::optional<std::string> initializationError;
    std::optional<LocalNetworkIdentity> identity;

    std::optional<DirectAccessStorage> directStorage;
    std::optional<std::string> directInitializationError;
    std::optional<std::string> directError;
    std::optional<DeviceListener> directListener;
    std::optional<std::string> directListeningAddress;
    bool directTransitioning = false;
    std::int64_t directGeneration = 0;
    std::int64_t directChange = 0;

    std::map<const api::HTTPChannel*, Connection> connections;
    std::optional<platform::MonoTime> attemptWindow;  // none: the distant past
    int pairingAttempts = 0;

    // Held weakly by listener, connection and timer callbacks that may outlive the controller.
    std::shared_ptr<LocalNetworkController*> alive;
};

}  // namespace velkin::access
