/*
 * Opens the daemon to paired devices over a nearby, a direct and a relay listener, and decides
 * which connection may do what. An accepted stream goes through admit() into the connection table,
 * authorize() binds it to a device by its bearer token, and the request methods then look the
 * connection up again. Each kind of listener has a generation number that moves on when it closes,
 * so late streams, binds and rights from an earlier listener are recognised and refused. Settings
 * are committed to storage before a listener follows them. Everything runs on one loop, and
 * callbacks hold the `alive` token weakly so that they do nothing once the controller is gone.
 */
#include "core/access/LocalNetworkController.h"

#include <algorithm>
#include <cassert>

#include <sys/resource.h>

#include "core/api/HTTPHandler.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Time.h"
#include "core/service/AccessService.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

APIError deviceTokenRequired() { return APIError{401, "A paired device token is required."}; }
APIError deviceAccessDisabled() { return APIError{403, "Paired device access is disabled."}; }
APIError configuredAtStartup() {
    return APIError{409, "This server's connection is configured at startup. Change its server configuration and "
                         "restart it."};
}
constexpr std::string_view waitingForAddressSentence = "Waiting for the computer's Wi-Fi or Ethernet connection.";
APIError awayOvertaken() { return APIError{409, "Connection setup changed while starting. Use the current connection status."}; }
APIError nearbyStartOvertaken() { return APIError{409, "Local network access changed while starting. Try again."}; }
constexpr std::string_view serverListenerStoppedSentence =
    "The server's encrypted listener stopped. Restart the bouncer.";

// An unlimited setting shows up as a very large number, which unauthorizedPlaces() clamps; 1024
// stands in when the limit cannot be read.
std::uint64_t processOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur;
}

// Digests have one fixed length, so comparing two of them in constant time does not depend on how
// long the presented token was.
std::string tokenDigest(std::string_view bytes) { return platform::base64Encode(platform::sha256(bytes)); }

// An absent text becomes an explicit JSON null, so the key is present in the reply either way.
bj::value nullable(const std::optional<std::string>& text) { return text ? bj::value(*text) : bj::value(nullptr); }


// The invitation text: "elvane://pair/" and the payload as unpadded base64url.
std::string invitationURL(const bj::object& payload) {
    return "elvane://pair/" + platform::base64URLEncode(json::serialize(payload, json::Slash::escaped));
}

}  // namespace

// The initializers read `this->options`, because the parameter of the same name has already been
// moved from. `closing` needs `admission` built first: total places less the authorized maximum
// leaves exactly the places for unauthorized connections, and that is the bound it is given.
LocalNetworkController::LocalNetworkController(platform::Loop& loop, service::AccessService* service, Options options)
    : loop(loop), service(service), options(std::move(options)),
      admission(admissionLimits(this->options.openFileLimit.value_or(processOpenFileLimit()))),
      closing(std::make_shared<ClosingConnections>(admission.places() - maximumAuthorizedConnections)),
      alive(std::make_shared<LocalNetworkController*>(this)) {
    assert(loop.isOnLoop());
    // The digest covers the decoded bytes, since isAdministratorToken() also decodes a presented
    // token before hashing it. Text that does not decode is hashed as it stands.
    auto token = platform::base64Decode(this->options.administratorToken);
    administrativeTokenHash = tokenDigest(token.value_or(this->options.administratorToken));
    // With this set, a registry that was never configured still gets a nearby listener from
    // reconcileLocalAddresses(). Server mode and insecure loopback switch that off.
    automaticallyStartNearby = !serverMode() && !this->options.allowInsecureLoopback;

    // Nothing writes here yet: whatever working file is there was left by a killed process.
    LocalNetworkRegistry::removeLeftovers(this->options.directory);
    LocalNetworkIdentity::removeLeftovers(this->options.directory);
    // A store that cannot be opened does not stop construction. Its optional stays empty and the
    // sentence is kept, so the methods that need it can refuse with a reason while the other kinds
    // of access go on working. The direct and relay stores below follow the same rule.
    auto loaded = LocalNetworkRegistry::open(this->options.directory, this->options.files);
    if (loaded)
        registry.emplace(std::move(*loaded));
    else
        initializationError = "Local network settings could not be opened: " + loaded.error().description;

    auto direct = DirectAccessStorage::open(this->options.directory, this->options.files);
    if (direct)
        directStorage.emplace(std::move(*direct));
    else
        directInitializationError = "Direct access settings could not be opened: " + direct.error().description;
    directMapper = this->options.directMapper;
    // shutdownDirect() calls the mapper without testing it, so there has to be one even when the
    // options bring none.
    if (!directMapper) directMapper = std::make_shared<DirectPortMapping>(loop, std::nullopt, nullptr);
    auto relay = RelayAccessStorage::open(this->options.directory, this->options.files);
    if (relay)
        relayStorage.emplace(std::move(*relay));
    else
        relayInitializationError = "Relay settings could not be opened. Restore a valid relay-access.json file before "
                                   "restarting.";
    relayBridge = this->options.relayBridge;
    if (!relayBridge) relayBridge = std::make_shared<RelayBridge>(loop, std::nullopt, nullptr);
    hostedAccount = std::make_unique<HostedAccountLink>(this->options.directory, loop, this->options.account);
    // Callbacks given to other objects hold this token weakly. One that fires after the destructor
    // has begun finds it empty and returns, where a captured `this` would dangle.
    std::weak_ptr<LocalNetworkController*> weak = alive;
    hostedAccount->onChange = [weak] {
        if (auto self = weak.lock()) (*self)->reconcileAccountRelay();
    };
    managedDNS = std::make_unique<ManagedDNSController>(this->options.directory, loop, this->options.managedDNS);
    if (service) {
        service->listenForPushCandidates([weak](const push::PushCandidate& candidate) {
            if (auto self = weak.lock()) (*self)->push().receive(candidate);
        });
    }
}

LocalNetworkController::~LocalNetworkController() {
    // Connections still open hold no pointer back once the token is gone.
    alive.reset();
    // Closing runs the hook set in admit(), which would normally erase the entry from this very
    // table. With the token gone the hook returns at once, so the table does not change under the
    // loop.
    for (auto& [channel, connection] : connections) {
        if (auto open = connection.connection.lock()) open->close();
    }
}

// MARK: life

void LocalNetworkController::resume() {
    assert(loop.isOnLoop());
    push().resume();
    hostedAccount->resume();
    // Server mode has no address to follow and no saved nearby settings to apply; its listener is
    // opened by startServer() instead.
    if (serverMode()) return;
    managedDNS->start();
    // One pass runs now, so that nearby access does not have to wait for the first turn of the
    // repeating check below.
    reconcileLocalAddresses();
    if (relayStorage && relayStorage->configuration().enabled)
        (void)applyRelayConfiguration({true, std::nullopt}, std::nullopt);
    std::weak_ptr<LocalNetworkController*> weak = alive;
    networkCheck = loop.scheduleRepeating(addressCheckInterval, addressCheckInterval, [weak] {
        if (auto self = weak.lock()) (*self)->reconcileLocalAddresses();
    });
}

// Stops everything resume() and startServer() set going. Moving `awayChange` on makes a
// configureAway() still in flight fail at its next step instead of opening something again, and
// the address check is cancelled before the listeners close so that no later pass reopens them.
void LocalNetworkController::shutdown() {
    assert(loop.isOnLoop());
    push().stop();
    ++awayChange;
    networkCheck.cancel();
    networkCheck = {};
    managedDNS->stop();
    hostedAccount->stop();
    shutdownLAN();
    shutdownDirect();
    shutdownRelay();
}

void LocalNetworkController::reconcileLocalAddresses() {
    assert(loop.isOnLoop());
    if (serverMode()) return;
    auto addresses = options.addressProvider();

    if (registry) {
        const auto saved = registry->saved();
        // Once the registry has been configured, its saved `enabled` alone decides; the automatic
        // start applies only before that.
        bool applies = saved.enabled || (automaticallyStartNearby && !registry->configured());
        // A pass during a pending bind leaves nearby access alone. Going on would call listen()
        // again, whose shutdownLAN() moves the generation and so overtakes the bind that is about
        // to finish.
        if (applies && !transitioning) {
            std::optional<std::string> chosen;
            // The address being served now is preferred over the saved one, so the automatic
            // choice keeps its listener and its open connections for as long as that address
            // exists.
            if (saved.automatic.value_or(false) || !registry->configured()) {
                chosen = preferredLocalAddress(addresses, listeningAddress ? listeningAddress : saved.address);
            } else if (saved.address &&
                       std::ranges::any_of(addresses, [&](const auto& entry) { return entry.address == *saved.address; })) {
                // An address picked by hand is not replaced by another. While it is missing
                // `chosen` stays empty, the listener is closed and later passes wait for the
                // address to come back.
                chosen = saved.address;
            }
            if (!chosen) {
                if (listener) shutdownLAN();
                error = std::string(waitingForAddressSentence);
            } else {
                // A default Status means success. When the settings already match, nothing is
                // committed and the pass goes straight to listen(), which returns at once if that
                // address is being served.
                Status committed;
                if (!saved.enabled || saved.address != chosen) {
                    auto next = saved;
                    next.enabled = true;
                    next.address = chosen;
                    next.automatic = saved.automatic == true || !registry->configured();
                    committed = registry->commit(std::move(next));
                }
                if (!committed) {
                    error = committed.error().description;
                } else {
                    // A failed bind records its own sentence; the next pass tries again.
                    (void)listen(*chosen);
                }
            }
        }
    }
    reconcileDirectAddress(addresses);
}

Status LocalNetworkController::requireDesktopConfiguration() const {
    if (serverMode()) return configuredAtStartup();
    return {};
}

// The pointer leads into the member and stays good only while that holds its value. disable(),
// pair() and revoke() ask here first, so a storage error refuses them; status() reads the registry
// directly and can therefore still answer and report the error.
Result<LocalNetworkRegistry*> LocalNetworkController::readyRegistry() {
    if (!registry) return APIError{500, initializationError.value_or("Local network settings are unavailable.")};
    if (registry->storageError()) return *registry->storageError();
    return &*registry;
}

// Opens the identity on first need and keeps it for later calls, so the listeners and the
// invitations present the same certificate. A failed open leaves nothing behind, and the next call
// tries again.
Result<const LocalNetworkIdentity*> LocalNetworkController::readyIdentity() {
    if (!registry) return APIError{500, initializationError.value_or("Local network settings are unavailable.")};
    if (registry->storageError()) return *registry->storageError();
    if (identity) return &*identity;
    // Paired devices were given the certificate of the existing identity in their invitation, so a
    // new one would lock them out. With the error code, exists() returns false instead of
    // throwing, so a path that cannot be examined is refused as well. Without paired devices the
    // check is skipped.
    std::error_code ignored;
    // A link to an existing file counts as existing; the identity refuses it itself.
    if (!registry->devices().empty() && !std::filesystem::exists(options.directory / "lan-identity.json", ignored))
        return APIError{500, "The identity for paired devices is missing; refusing to replace it silently.",
                        Recurrence::lasting};
    auto opened = TRY(LocalNetworkIdentity::open(options.directory, loop.wallNow()));
    identity.emplace(std::move(opened));
    return &*identity;
}

Future<void> LocalNetworkController::startServer() {
    assert(loop.isOnLoop());
    // Each refusal is both kept for directStatus() and returned to the caller as a failed future.
    auto fail = [this](APIError error) {
        directError = "Could not start the encrypted server listener: " + error.description;
        return makeReadyFuture<void>(loop, std::move(error));
    };
    if (!serverMode()) return fail(APIError{409, "Server mode was not configured."});
    if (directTransitioning) return fail(APIError{409, "The server listener is starting."});
    auto ready = readyIdentity();
    if (!ready) return fail(ready.error());
    if (directListener) return makeReadyFuture<void>(loop, {});

    directTransitioning = true;
    auto change = ++directChange;
    // The number is taken ahead but becomes current only once the listener is installed. With
    // `directGeneration` at 4 the accept callback carries 5, and admit() closes any stream that
    // arrives before 5 is current. A failed bind leaves the current number at 4.
    auto generation = directGeneration + 1;
    const auto& configuration = *options.serverConfiguration;
    std::weak_ptr<LocalNetworkController*> weak = alive;
    auto bound = DeviceListener::bind(loop, configuration.bindAddress, static_cast<std::uint16_t>(configuration.listenPort),
                                      (*ready)->tlsContext(), closing, [weak, generation](std::unique_ptr<DeviceStream> stream) {
                                          if (auto self = weak.lock()) (*self)->admit(AccessKind::direct, generation, std::move(stream));
                                      });
    if (!bound) {
        // The flag is cleared only while this start is still the latest; after a shutdown or a
        // newer start it is no longer this attempt's to change.
        if (change == directChange) directTransitioning = false;
        return fail(bound.error());
    }
    // The bind completes at once here; the fence still decides, as for a later completion.
    if (change != directChange || !directTransitioning) {
        bound->close();
        return makeReadyFuture<void>(loop, APIError{409, "The server stopped while its listener was starting."});
    }
    directGeneration = generation;
    directListener.emplace(std::move(*bound));
    directListeningAddress = configuration.bindAddress;
    directTransitioning = false;
    directError.reset();
    if (registry) registry->clearInvitation();
    directListener->setOnClose([weak, generation] {
        if (auto self = weak.lock()) (*self)->serverListenerStopped(generation);
    });
    return makeReadyFuture<void>(loop, {});
}

// shutdownDirect() moves the generation before it closes the listener, so a deliberate close
// arrives here with an old number and is ignored. What gets past the test is a listener that
// stopped on its own; `onServerFailure` hears of it last, when the state is already torn down and
// the error recorded.
void LocalNetworkController::serverListenerStopped(std::int64_t generation) {
    if (generation != directGeneration) return;
    shutdownDirect();
    directError = std::string(serverListenerStoppedSentence);
    if (onServerFailure) onServerFailure(APIError{503, std::string(serverListenerStoppedSentence)});
}

// The counters move before anything is closed, so a hook or a late result that runs during the
// teardown already finds itself out of date. Calling this with no listener open is harmless: the
// optional parts are tested first.
void LocalNetworkController::shutdownDirect() {
    ++directChange;
    ++directGeneration;
    ++mappingGeneration;
    directTransitioning = false;
    directMapper->stop();
    mapping = DirectPortMappingStatus{};
    if (registry) registry->clearInvitation();
    if (directListener) directListener->close();
    directListener.reset();
    directListeningAddress.reset();
    // The entries carry their kind, so nearby and relay connections stay open when direct access
    // stops.
    closeConnections([](const Connection& c) { return c.kind == AccessKind::direct; });
    updateManagedDNSAddress();
}

// MARK: the nearby listener

Future<void> LocalNetworkController::listen(const std::string& address) {
    assert(loop.isOnLoop());
    // Asking again for the address already served succeeds without touching the listener. This is
    // what lets the repeating address check call listen() on every pass without cutting off
    // connected devices.
    if (listener && listeningAddress == address) return makeReadyFuture<void>(loop, {});
    auto ready = readyIdentity();
    if (!ready) {
        error = "Could not start secure local network access: " + ready.error().description;
        return makeReadyFuture<void>(loop, ready.error());
    }
    // The old listener and its connections go first, exactly as when nearby access stops.
    shutdownLAN();
    // The number and the flag have to be set after shutdownLAN(), which moves `generation` and
    // clears `transitioning`. Taken before it, the attempt would look overtaken by its own
    // cleanup.
    auto attempt = generation;
    transitioning = true;
    error.reset();

    auto [promise, future] = makePromise<void>(loop);
    std::weak_ptr<LocalNetworkController*> weak = alive;
    // The task holds a share of the TLS context, so the context lives until the bind has run even
    // if the controller goes first.
    auto context = (*ready)->tlsContext();
    // The bind runs on a later turn, after the old listener's close: whatever starts or
    // stops nearby access meanwhile overtakes this attempt.
    loop.execute([weak, promise, address, attempt, context] {
        auto self = weak.lock();
        if (!self) return (void)promise.fail(nearbyStartOvertaken());
        auto& controller = **self;
        auto outcome = controller.installListener(address, attempt, context);
        // Only the current attempt may clear the flag or record an error, since an overtaken one
        // would wipe the state of its successor. The caller's promise is settled either way and
        // carries the original error, while the status shows the sentence written here.
        if (attempt == controller.generation) {
            controller.transitioning = false;
            if (!outcome)
                controller.error = "Could not listen on " + address + ":" + std::to_string(controller.options.lanPort) +
                                   ". Check the address and whether another app is using this port.";
        }
        promise.settle(std::move(outcome));
    });
    // A name from a structured binding is not moved implicitly on return, so the move has to be
    // spelled out.
    return std::move(future);
}

Status LocalNetworkController::installListener(const std::string& address, std::int64_t attempt,
                                               const std::shared_ptr<boost::asio::ssl::context>& context) {
    // Tested before the bind, so an attempt already overtaken does not take the port, even
    // briefly, from the one that replaced it.
    if (attempt != generation) return nearbyStartOvertaken();
    std::weak_ptr<LocalNetworkController*> weak = alive;
    auto bound = TRY(DeviceListener::bind(loop, address, static_cast<std::uint16_t>(options.lanPort), context, closing,
                                          [weak, attempt](std::unique_ptr<DeviceStream> stream) {
                                              if (auto self = weak.lock()) (*self)->admit(AccessKind::lan, attempt, std::move(stream));
                                          }));
    // By now the port is bound, so an attempt that is no longer wanted has to close it before
    // refusing. The saved setting is asked as well as the generation.
    if (attempt != generation || !registry || !registry->saved().enabled) {
        bound.close();
        return nearbyStartOvertaken();
    }
    listener.emplace(std::move(bound));
    listeningAddress = address;
    // The name is published only when the listener is in place, so that nobody is pointed to a
    // port that does not answer. listen() has been through readyIdentity(), which is why
    // `identity` can be used without a test.
    publish(identity->serverName());
    return {};
}

// Safe to call with nothing open, and listen() relies on that before each new bind. The generation
// moves first, which turns away late streams and overtakes a pending bind. A pending invitation is
// dropped too, so one has to be issued after the listener is up and not before.
void LocalNetworkController::shutdownLAN() {
    assert(loop.isOnLoop());
    ++generation;
    transitioning = false;
    if (registry) registry->clearInvitation();
    if (listener) listener->close();
    listener.reset();
    listeningAddress.reset();
    publish(std::nullopt);
    closeConnections([](const Connection& c) { return c.kind == AccessKind::lan; });
}

void LocalNetworkController::publish(const std::optional<std::string>& serverName) const {
    if (options.publishDiscovery) options.publishDiscovery(serverName, options.lanPort);
}

Status LocalNetworkController::requireAvailableAddress(const std::string& address) const {
    auto addresses = options.addressProvider();
    if (std::ranges::none_of(addresses, [&](const auto& entry) { return entry.address == address; }))
        return APIError{409, "Choose an available local Wi-Fi or Ethernet address. The previous address may have changed."};
    return {};
}

// The setting is committed before the listener closes. If the commit fails, access stays on as the
// saved settings say; closing first would leave `enabled` saved as true, and the next address
// check would open the listener again.
Result<bj::value> LocalNetworkController::disable() {
    assert(loop.isOnLoop());
    TRY(requireDesktopConfiguration());
    auto ready = TRY(readyRegistry());
    auto next = ready->saved();
    next.enabled = false;
    TRY(ready->commit(std::move(next)));
    ready->clearInvitation();
    shutdownLAN();
    error.reset();
    return status();
}

// Turns nearby access on at one chosen address and answers with an invitation for it. Saving
// `automatic` as false pins the address: if it disappears later, reconcileLocalAddresses() waits
// for it instead of taking another.
Future<bj::value> LocalNetworkController::invitation(const std::string& address) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError refusal) { return makeReadyFuture<bj::value>(loop, std::move(refusal)); };
    if (auto desktop = requireDesktopConfiguration(); !desktop) return refuse(desktop.error());
    if (transitioning) return refuse(APIError{409, "Local network access is starting. Try again in a moment."});
    auto ready = readyRegistry();
    if (!ready) return refuse(ready.error());
    if (auto available = requireAvailableAddress(address); !available) return refuse(available.error());
    auto next = (*ready)->saved();
    next.enabled = true;
    next.address = address;
    next.automatic = false;
    if (auto committed = (*ready)->commit(std::move(next)); !committed) return refuse(committed.error());

    std::weak_ptr<LocalNetworkController*> weak = alive;
    // The secret is issued only after listen() has finished, because opening a new listener goes
    // through shutdownLAN(), which clears whatever invitation is pending. Time has passed since
    // the checks above, so the controller, the identity and the registry are looked at again.
    return listen(address).then([weak, address]() -> Result<bj::value> {
        auto self = weak.lock();
        if (!self) return nearbyStartOvertaken();
        auto& controller = **self;
        if (!controller.identity) return APIError{500, "The local network identity is unavailable."};
        auto ready = TRY(controller.readyRegistry());
        auto issued = ready->issueInvitation(controller.loop.now());
        auto expiresAt = platform::formatMessageTime(controller.loop.wallNow() + LocalNetworkRegistry::invitationLifetime);
        bj::object payload{{"version", 1},
                           {"address", address},
                           {"port", controller.options.lanPort},
                           {"serverName", controller.identity->serverName()},
                           {"certificate", controller.identity->certificateBase64()},
                           {"secret", issued.secret},
                           {"expiresAt", expiresAt}};
        return bj::object{{"invitation", invitationURL(payload)}, {"expiresAt", expiresAt}};
    });
}

// Zero means that no listener is open. Otherwise the port comes from the listener itself and not
// from the configured options.
std::uint16_t LocalNetworkController::lanListenPort() const { return listener ? listener->port() : 0; }

std::uint16_t LocalNetworkController::serverListenPort() const { return directListener ? directListener->port() : 0; }

// MARK: admission

std::size_t LocalNetworkController::unauthorizedPlaces(std::uint64_t openFileLimit) {
    // Half of what the reserve leaves goes to unauthorized connections. If 200 descriptors were
    // reserved, a limit of 1024 would give (1024 - 200) / 2 = 412 before the clamp. The comparison
    // guards the unsigned subtraction: a limit below the reserve would otherwise wrap to a huge
    // number and end at the maximum instead of the minimum.
    auto spare = openFileLimit > reservedDescriptors ? (openFileLimit - reservedDescriptors) / 2 : 0;
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(spare, minimumUnauthorizedConnections, maximumUnauthorizedConnections));
}

api::ConnectionAdmission::Limits LocalNetworkController::admissionLimits(std::uint64_t openFileLimit) {
    // Places for paired devices come on top of the unauthorized ones. One host may hold at most
    // half of the latter, so with 64 of them its share is 32 or less, and a single host cannot
    // fill them all.
    const auto unauthorized = unauthorizedPlaces(openFileLimit);
    return {.places = unauthorized + maximumAuthorizedConnections,
            .hostShare = std::min(maximumUnauthorizedConnectionsPerHost, unauthorized / 2),
            .deviceShare = maximumAuthorizedConnectionsPerDevice,
            .devicePlaces = maximumAuthorizedConnections};
}

// A stream or connection is stamped with its listener's number when it arrives and counts as
// current only while this returns the same one.
std::int64_t LocalNetworkController::currentGeneration(AccessKind kind) const {
    switch (kind) {
    case AccessKind::lan: return generation;
    case AccessKind::direct: return directGeneration;
    case AccessKind::relay: return relayGeneration;
    }
    return -1;
}

// Takes in a stream from any of the three listeners. It gets a place first, which may cost another
// connection its own, then a close hook, an HTTP connection and a deadline, and last its entry in
// the table. It belongs to no device until authorize() accepts a request on it.
void LocalNetworkController::admit(AccessKind kind, std::int64_t generation, std::unique_ptr<DeviceStream> stream) {
    assert(loop.isOnLoop());
    // Every test comes before any handler exists, so a flood costs a few lookups each.
    if (generation != currentGeneration(kind)) return stream->close();
    // Relay connections all come from the bridge and have no address of their own: for
    // pairing attempts they count against no host, for places they are one host (never an
    // address's name), so a flood through the relay pushes out only its own.
    std::optional<std::string> source;
    if (kind != AccessKind::relay) source = stream->source();
    auto place = admission.admit(source.value_or("relay"));
    if (place.displaced) displace(*place.displaced);

    // The hook must be set before the stream is moved into its HTTP connection, but the table's
    // key is that connection's address, which exists only afterwards. The shared slot bridges the
    // gap: it is empty at first and filled right after the start, and the hook does nothing while
    // it is empty.
    auto key = std::make_shared<const api::HTTPChannel*>(nullptr);
    std::weak_ptr<LocalNetworkController*> weak = alive;
    stream->setOnClose([weak, key] {
        auto self = weak.lock();
        if (!self || !*key) return;
        auto& controller = **self;
        auto found = controller.connections.find(*key);
        if (found != controller.connections.end()) controller.forget(found);
    });
    auto factory = [this](api::HTTPChannel& channel) {
        return std::make_unique<api::HTTPHandler>(loop, channel, api::HTTPHandler::Device{service, this});
    };
    auto connection = api::HTTPConnection::start(loop, std::move(stream), factory, {});
    *key = connection.get();
    std::weak_ptr<api::HTTPConnection> weakConnection = connection;
    // Whatever the connection is doing, it goes after its lifetime: one request, its wait
    // and its reply all fit inside it.
    auto deadline = loop.schedule(connectionLifetime, [weakConnection] {
        if (auto open = weakConnection.lock()) open->close();
    });
    connections.emplace(connection.get(), Connection{weakConnection, kind, generation, std::nullopt,
                                                     std::move(deadline), std::move(source), place.ticket});
    // The second index leads from a place to its channel, because admission names the connection
    // to push out by ticket alone. Both tables must change together; forget() and giveUpPlace()
    // see to that.
    channelsByTicket.emplace(place.ticket, connection.get());
}

void LocalNetworkController::displace(api::ConnectionAdmission::Ticket ticket) {
    auto channel = channelsByTicket.find(ticket);
    if (channel == channelsByTicket.end()) return;
    auto entry = connections.find(channel->second);
    // A connection without a device is closed at once. One that belongs to a device may finish its
    // answer without a place, unless as many as allowed are doing so already; then it is closed
    // like the others.
    if (!entry->second.deviceId || answering >= maximumAnsweringConnections) {
        // Out of the table before it closes, so the newcomer's entry never makes one too many.
        if (auto open = forget(entry).lock()) open->close();
        return;
    }
    // Its answer may take a turn of the loop (a parked poll's), and its reply authorizes
    // the request again: the entry stays until the connection closes, its deadline with it.
    giveUpPlace(entry->second);
    if (auto open = entry->second.connection.lock()) open->displace();
}

// The connection must still hold a ticket. From here on its entry has none and is counted in
// `answering`, so that number equals the entries without a ticket. forget() relies on this to
// decide which count to lower.
void LocalNetworkController::giveUpPlace(Connection& connection) {
    admission.release(*connection.ticket);
    channelsByTicket.erase(*connection.ticket);
    connection.ticket.reset();
    ++answering;
}

std::weak_ptr<api::HTTPConnection> LocalNetworkController::forget(
    std::map<const api::HTTPChannel*, Connection>::iterator entry) {
    // The pointer is taken out before the entry is erased, so the caller can close the connection
    // afterwards. When that close reaches the hook from admit(), the lookup finds no entry and the
    // place is not released twice.
    auto connection = std::move(entry->second.connection);
    if (auto ticket = entry->second.ticket) {
        admission.release(*ticket);
        channelsByTicket.erase(*ticket);
    } else {
        --answering;
    }
    connections.erase(entry);
    return connection;
}

void LocalNetworkController::closeConnections(const std::function<bool(const Connection&)>& which) {
    // The connections are collected first because closing one erases its entry from the table,
    // which would invalidate the iterator of the loop below. The strong references also keep each
    // one alive until its turn.
    std::vector<std::shared_ptr<api::HTTPConnection>> closing;
    for (const auto& [channel, connection] : connections) {
        if (!which(connection)) continue;
        if (auto open = connection.connection.lock()) closing.push_back(std::move(open));
    }
    // Each close leaves the table through its stream's hook.
    for (const auto& connection : closing) connection->close();
}

bool LocalNetworkController::kindServing(AccessKind kind) const {
    // The setting and the listener are separate conditions: a setting can be on while its address
    // is missing or its bind is pending, and then nothing is served. In server mode there is no
    // saved direct setting to ask, so the listener alone decides.
    switch (kind) {
    case AccessKind::lan: return registry && registry->saved().enabled && listener;
    case AccessKind::relay:
        return relayListener && relayStorage && relayStorage->configuration().enabled && !relayStorage->storageError();
    case AccessKind::direct:
        if (!directListener) return false;
        if (serverMode()) return true;
        return directStorage && directStorage->configuration().enabled && !directStorage->storageError();
    }
    return false;
}

bool LocalNetworkController::accessEnabled(const api::HTTPChannel* channel) const {
    // Without a channel the question is whether devices can get in by any route at all.
    if (!channel)
        return kindServing(AccessKind::lan) || kindServing(AccessKind::direct) || kindServing(AccessKind::relay);
    // A channel missing from the table is refused, so a true answer also promises an entry.
    // authorize(), admitPairingAttempt() and the device methods rely on this when they call
    // `connections.at(&channel)` right after the check.
    auto found = connections.find(channel);
    if (found == connections.end()) return false;
    return accessEnabled(found->second.kind, found->second.generation);
}

// The kind may be serving again after a restart of its listener, but a connection from before
// carries the older number and stays shut out.
bool LocalNetworkController::accessEnabled(AccessKind kind, std::int64_t generation) const {
    return kindServing(kind) && generation == currentGeneration(kind);
}

// MARK: device authorization

std::expected<void, api::DeviceRefusal> LocalNetworkController::authorize(const std::vector<std::string>& authorization,
                                                                          const api::HTTPChannel& channel,
                                                                          api::DeviceRequestKind request) {
    assert(loop.isOnLoop());
    if (!accessEnabled(&channel)) return std::unexpected(api::DeviceRefusal::tokenRequired);
    // The token is checked against the registry on each call, even if the connection already has a
    // device, so a revoked token stops working on an open connection. Only after that does the
    // connection receive its device and compete for that device's places.
    auto deviceId = bearerDevice(authorization);
    if (!deviceId) return std::unexpected(api::DeviceRefusal::tokenRequired);
    auto& connection = connections.at(&channel);
    connection.deviceId = std::move(*deviceId);
    // Displaced already, it is authorized for its answer alone.
    if (!connection.ticket) return {};
    // A paired device's connection no longer gives way to newcomers but takes a place of its
    // device's, maybe another device's (`api::ConnectionAdmission`); no stranger takes it.
    auto placed = admission.authorize(*connection.ticket, *connection.deviceId, request);
    if (placed.refused) {
        // The entry stays to answer the refusal, then closes.
        giveUpPlace(connection);
        return std::unexpected(api::DeviceRefusal::noPlace);
    }
    if (placed.displaced) displace(*placed.displaced);
    return {};
}

std::optional<std::string> LocalNetworkController::bearerDevice(const std::vector<std::string>& authorization) const {
    // The header must occur exactly once and begin with `Bearer ` in this spelling, seven
    // characters with the space. With two headers the request is refused rather than one of them
    // being picked.
    if (authorization.size() != 1 || !authorization.front().starts_with("Bearer ")) return std::nullopt;
    auto token = std::string_view(authorization.front()).substr(7);
    // The administrator's token is never a device's, even where no device would match it.
    if (isAdministratorToken(token)) return std::nullopt;
    if (!registry) return std::nullopt;
    return registry->authenticate(token);
}

bool LocalNetworkController::isAdministratorToken(std::string_view token) const {
    // Comparing decoded bytes means that the administrator's token is recognised by its content
    // and not by the spelling of its base64. Text that does not decode is no match.
    auto bytes = platform::base64Decode(token);
    return bytes && platform::constantTimeEqual(tokenDigest(*bytes), administrativeTokenHash);
}

std::function<Status()> LocalNetworkController::reauthorizer(const std::vector<std::string>& authorization,
                                                             const api::HTTPChannel& channel) {
    assert(loop.isOnLoop());
    auto found = connections.find(&channel);
    // A channel without an entry or a device still gets a function back, one that refuses whenever
    // it is called, so the caller needs no special case.
    if (found == connections.end() || !found->second.deviceId) return [] { return Status{deviceTokenRequired()}; };
    // Not the connection itself: the work it started outlives it, its rights do not.
    std::weak_ptr<LocalNetworkController*> weak = alive;
    // The header, kind, generation and device are copied, as the channel may be gone by the time
    // this runs. The rights end when the listener has been closed or reopened, or when the token
    // no longer leads to the same device; a token that matches no device compares unequal as well.
    return [weak, authorization, kind = found->second.kind, generation = found->second.generation,
            deviceId = *found->second.deviceId]() -> Status {
        auto self = weak.lock();
        if (!self) return deviceTokenRequired();
        auto& controller = **self;
        assert(controller.loop.isOnLoop());
        if (!controller.accessEnabled(kind, generation) || controller.bearerDevice(authorization) != deviceId)
            return deviceTokenRequired();
        return {};
    };
}

Result<std::string> LocalNetworkController::authenticatedDeviceID(const api::HTTPChannel& channel) const {
    assert(loop.isOnLoop());
    if (!accessEnabled(&channel)) return deviceTokenRequired();
    const auto& deviceId = connections.at(&channel).deviceId;
    // A device revoked after its request was authorized is refused here.
    if (!deviceId || !registry || !registry->hasDevice(*deviceId)) return deviceTokenRequired();
    return *deviceId;
}

Status LocalNetworkController::admitPairingAttempt(const api::HTTPChannel& channel,
                                                  const api::LocalNetworkPairRequest* request) {
    assert(loop.isOnLoop());
    if (!accessEnabled(&channel)) return deviceAccessDisabled();
    // A fixed window on the monotonic clock: a wall clock set back neither stretches nor
    // shortens it.
    auto now = loop.now();
    // The window opens with an attempt, not by a timer. If it were 60 seconds long and opened at
    // 0, an attempt at 59 would still count in it, and one at 60 would open the next with empty
    // counters.
    if (!attemptWindow || now - *attemptWindow >= pairingWindow) {
        attemptWindow = now;
        pairingAttempts = 0;
        pairingAttemptsBySource.clear();
    }
    const auto& source = connections.at(&channel).source;
    // The ceilings are there for guesses: the invited device, holding the pending secret,
    // goes on however many guesses other hosts have spent, and so does a device that paired
    // but lost the reply and asks again, for as long as its repeat is answered as a success.
    // Either still counts, so guesses after it have that much less room.
    bool guess = !registry || !request ||
                 (!registry->acceptsInvitationSecret(request->secret, now) &&
                  (isAdministratorToken(request->token) || !registry->repeatsPairing(*request)));
    // An attempt without a readable request or without a registry counts as a guess. So does a
    // repeat that carries the administrator's token, since pair() would refuse it anyway.
    if (guess) {
        auto tooMany = [] { return APIError{429, "Too many pairing attempts. Try again in a minute."}; };
        if (pairingAttempts >= maximumPairingAttempts) return tooMany();
        // One host gets only its share of the window, so that others can still pair.
        if (source) {
            auto counted = pairingAttemptsBySource.find(*source);
            if (counted != pairingAttemptsBySource.end() && counted->second >= maximumPairingAttemptsPerSource)
                return tooMany();
        }
    }
    // Only admitted attempts are counted; a refused guess returns before this point and leaves
    // both counters as they were. The map gains at most one host per counted attempt and is
    // emptied with each new window. Attempts through the relay have no source and add to the total
    // alone.
    if (source) ++pairingAttemptsBySource[*source];
    ++pairingAttempts;
    return {};
}

// MARK: devices

Result<bj::value> LocalNetworkController::pair(const api::LocalNetworkPairRequest& request,
                                              const api::HTTPChannel& channel) {
    assert(loop.isOnLoop());
    // bearerDevice() turns the administrator's token away, so a device paired with it could never
    // authorize a request.
    if (isAdministratorToken(request.token))
        return APIError{400, "A device must use its own token, separate from the local administrator token."};
    if (!accessEnabled(&channel)) return deviceAccessDisabled();
    auto ready = TRY(readyRegistry());
    // Pairing does not bind this connection to the new device. Its `deviceId` stays empty until a
    // request bearing the token passes authorize().
    auto deviceId = TRY(ready->pair(request, loop.now(), loop.wallNow()));
    return bj::object{{"deviceId", deviceId}};
}

Result<bj::value> LocalNetworkController::renameDevice(const api::PairedDeviceNameRequest& request,
                                                      const api::HTTPChannel& channel) {
    assert(loop.isOnLoop());
    // The device to rename is taken from the connection and not from the request, so a device can
    // change only its own name.
    if (!accessEnabled(&channel) || !connections.at(&channel).deviceId) return deviceTokenRequired();
    auto ready = TRY(readyRegistry());
    auto renamed = TRY(ready->renameDevice(*connections.at(&channel).deviceId, request.deviceName));
    return renamed.toJSON();
}

bj::value LocalNetworkController::status() const {
    assert(loop.isOnLoop());
    bj::object reply;
    // In server mode nearby access is reported as off with no address, while paired devices and
    // errors are still listed.
    bool desktop = !serverMode() && registry;
    reply["enabled"] = desktop && registry->saved().enabled;
    reply["address"] = desktop ? nullable(registry->saved().address) : bj::value(nullptr);
    reply["port"] = options.lanPort;
    bj::array addresses;
    if (!serverMode())
        for (const auto& entry : options.addressProvider()) addresses.push_back(entry.toJSON());
    reply["addresses"] = std::move(addresses);
    bj::array devices;
    if (registry)
        for (const auto& device : registry->devices()) devices.push_back(device.toJSON());
    reply["devices"] = std::move(devices);
    // The more basic failure wins: settings that could not be opened, then a storage error, then
    // the last problem of the listener. The local name hides the member, hence `this->error`.
    std::optional<std::string> error = initializationError;
    if (!error && registry && registry->storageError()) error = registry->storageError()->description;
    if (!error) error = this->error;
    reply["error"] = nullable(error);
    return reply;
}

Result<bj::value> LocalNetworkController::revoke(const std::string& deviceId) {
    assert(loop.isOnLoop());
    auto ready = TRY(readyRegistry());
    // The registry comes first: if it cannot drop the device, nothing else is touched. Once it
    // has, the token no longer authenticates, so closing the connections below cannot be undone by
    // a quick reconnect.
    auto revoked = TRY(ready->revoke(deviceId));
    if (service) service->clearActiveConversation(revoked);
    push().revoke(revoked);
    // A pairing still in flight on an unbound connection goes too.
    closeConnections([&](const Connection& c) { return !c.deviceId || *c.deviceId == revoked; });
    return status();
}

// MARK: direct access and routes

bj::value LocalNetworkController::directStatus() const {
    assert(loop.isOnLoop());
    bj::object reply;
    // Server mode answers from the startup configuration, and `enabled` tells whether the listener
    // is open. In the desktop case below it tells what is saved, even if the listener is not up.
    if (serverMode()) {
        const auto& configuration = *options.serverConfiguration;
        reply["enabled"] = directListener.has_value();
        reply["address"] = configuration.bindAddress;
        reply["host"] = configuration.publicHost;
        reply["port"] = configuration.publicPort;
        reply["listenPort"] = configuration.listenPort;
        reply["automatic"] = false;
        reply["addresses"] = bj::array{};
        reply["mapping"] = DirectPortMappingStatus{}.toJSON();
        std::optional<std::string> error = initializationError;
        if (!error && registry && registry->storageError()) error = registry->storageError()->description;
        if (!error) error = directError;
        reply["error"] = nullable(error);
        return reply;
    }
    // If the settings could not be opened, defaults fill the reply, so its shape stays the same
    // and the error at the end explains it.
    auto configuration = directStorage ? directStorage->configuration() : DirectAccessConfiguration{};
    reply["enabled"] = configuration.enabled;
    reply["address"] = nullable(configuration.address);
    reply["host"] = nullable(configuration.host);
    reply["port"] = configuration.port;
    reply["listenPort"] = options.directPort;
    reply["automatic"] = configuration.automatic;
    bj::array addresses;
    for (const auto& entry : options.addressProvider()) addresses.push_back(entry.toJSON());
    reply["addresses"] = std::move(addresses);
    reply["mapping"] = mapping.toJSON();
    std::optional<std::string> error = directInitializationError;
    if (!error && directStorage && directStorage->storageError()) error = directStorage->storageError()->description;
    if (!error) error = directError;
    reply["error"] = nullable(error);
    return reply;
}

// Lists the routes a device could use at this moment, nearby first, then direct, then relay. A
// route that is switched on but not ready is left out, so the list may be empty. The reply can
// include the relay's connector token and is therefore as confidential as an invitation;
// connectionsStatus() copies only the kinds from it.
Result<bj::value> LocalNetworkController::connectionRoutes(int version) {
    assert(loop.isOnLoop());
    auto ready = TRY(readyIdentity());
    bj::array routes;
    if (registry && registry->saved().enabled && listener && listeningAddress)
        routes.push_back(bj::object{{"kind", "lan"}, {"host", *listeningAddress}, {"port", options.lanPort}});
    // The server's public host and port are fixed at startup and may differ from what it binds. On
    // a desktop with automatic setup, an open listener is not enough: until the port mapping is
    // active, the route is held back.
    if (serverMode() && directListener) {
        const auto& configuration = *options.serverConfiguration;
        routes.push_back(bj::object{{"kind", "direct"}, {"host", configuration.publicHost}, {"port", configuration.publicPort}});
    } else if (!serverMode() && directStorage && !directStorage->storageError() && directStorage->configuration().enabled &&
               directListener &&
               (!directStorage->configuration().automatic || mapping.state == DirectPortMappingState::active)) {
        // The managed hostname, once linked, comes before both of these.
        const auto& configuration = directStorage->configuration();
        // The managed hostname is tried first, then the host entered in the settings, then the
        // external address found by the mapping. If none is known there is no direct route, even
        // with the listener open.
        auto host = managedDNS->activeHostname();
        if (!host) host = configuration.host ? configuration.host : mapping.externalAddress;
        if (host) routes.push_back(bj::object{{"kind", "direct"}, {"host", *host}, {"port", configuration.port}});
    }
    // Relay routes are given only to callers that ask for version 3 or later. directInvitation()
    // asks for version 2 and so gets none.
    if (version >= 3 && relayStorage && relayStorage->configuration().enabled && relayStorage->configuration().setup &&
        relayStorage->configuration().setup->usesRelayHost() && !relayStorage->storageError() && relayListener &&
        relayState.state == RelayBridgeState::online) {
        const auto& setup = *relayStorage->configuration().setup;
        routes.push_back(bj::object{{"kind", "relay"},
                                    {"host", setup.host},
                                    {"port", RelaySetup::relayPort},
                                    {"namespace", setup.namespaceId},
                                    {"credential", setup.connectorToken}});
    }
    return bj::object{{"version", version},
                      {"serverName", ready->serverName()},
                      {"certificate", ready->certificateBase64()},
                      {"routes", std::move(routes)}};
}

Result<bj::value> LocalNetworkController::directInvitation() {
    assert(loop.isOnLoop());
    // While the listener is starting it would be missing from the routes, and the refusal below
    // would wrongly ask the user to configure it.
    if (directTransitioning) return APIError{409, "Direct access is starting. Try again in a moment."};
    auto routes = TRY(connectionRoutes(2));
    const auto& list = routes.as_object().at("routes").as_array();
    // A nearby route may be in the list as well and stays in the invitation, but it does not
    // replace the direct one.
    bool direct = std::ranges::any_of(list, [](const bj::value& route) { return route.at("kind") == "direct"; });
    if (!direct) return APIError{409, "Configure a ready direct connection before creating its invitation."};
    return routeInvitation(routes);
}


// MARK: away from home and combined invitations

bj::value LocalNetworkController::connectionsStatus() {
    assert(loop.isOnLoop());
    auto direct = directStatus();
    auto relay = relayStatus();
    // Both replies are read here, before they are moved into the result below.
    bool awayEnabled = direct.at("enabled") == true || relay.at("enabled") == true;
    bj::array ready;
    // Without an identity nothing is ready; the status is still worth answering.
    if (auto routes = connectionRoutes(3))
        for (const auto& route : routes->at("routes").as_array()) ready.push_back(route.at("kind"));
    return bj::object{{"local", status()},          {"direct", std::move(direct)},  {"relay", std::move(relay)},
                      {"awayEnabled", awayEnabled}, {"readyRoutes", std::move(ready)}, {"discoverySupported", !serverMode()}};
}

// Sets up direct and relay access one after the other. A failed direct step does not stop the
// relay step, and the result is the full status even if both failed, with the reasons in its error
// fields. The future itself fails only for a bad setup code, in server mode, or when the operation
// is overtaken.
Future<bj::value> LocalNetworkController::configureAway(const api::ConnectionsAwayRequest& request) {
    assert(loop.isOnLoop());
    if (auto desktop = requireDesktopConfiguration(); !desktop) return makeReadyFuture<bj::value>(loop, desktop.error());
    // The code is parsed before anything changes, so a mistyped one is refused with direct access
    // still as it was.
    if (request.enabled && request.relaySetupCode)
        if (auto parsed = RelaySetup::parse(*request.relaySetupCode); !parsed)
            return makeReadyFuture<bj::value>(loop, parsed.error());
    auto operation = ++awayChange;
    auto [promise, future] = makePromise<bj::value>(loop);
    std::weak_ptr<LocalNetworkController*> weak = alive;
    // Each step runs when the previous one has settled, however it ended; a newer
    // configuration moves `awayChange` on and so ends this one.
    awayDirectStep(request.enabled, operation).onSettled([weak, promise, request, operation](Result<bj::value> direct) {
        auto self = weak.lock();
        if (!self) return (void)promise.fail(awayOvertaken());
        auto& controller = **self;
        // The error is written only while this is the latest operation; otherwise it would cover
        // the state of a newer one.
        if (!direct && controller.awayChange == operation) controller.directError = direct.error().description;
        if (controller.awayChange != operation) return (void)promise.fail(awayOvertaken());
        controller.awayRelayStep(request, operation).onSettled([weak, promise, operation](Result<bj::value> relay) {
            auto self = weak.lock();
            if (!self) return (void)promise.fail(awayOvertaken());
            auto& controller = **self;
            if (controller.awayChange != operation) return (void)promise.fail(awayOvertaken());
            if (!relay) controller.relayError = relay.error().description;
            promise.resolve(controller.connectionsStatus());
        });
    });
    return std::move(future);
}

Future<bj::value> LocalNetworkController::connectionInvitation(const api::ConnectionsInvitationRequest& request) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError refusal) { return makeReadyFuture<bj::value>(loop, std::move(refusal)); };
    // The server's address is fixed at startup, so a request that names one is refused instead of
    // being ignored.
    if (serverMode()) {
        if (request.address) return refuse(configuredAtStartup());
        auto invitation = directInvitation();
        if (!invitation) return refuse(invitation.error());
        return makeReadyFuture<bj::value>(loop, std::move(*invitation));
    }
    if (transitioning) return refuse(APIError{409, "Nearby connections are starting. Try again in a moment."});
    auto ready = readyRegistry();
    if (!ready) return refuse(ready.error());
    auto addresses = options.addressProvider();
    const auto& saved = (*ready)->saved();
    auto current = [&](const std::string& address) {
        return std::ranges::any_of(addresses, [&](const auto& entry) { return entry.address == address; });
    };
    std::optional<std::string> chosen;
    bool automatic = false;
    if (request.address) {
        if (!current(*request.address))
            return refuse(
                APIError{409, "Choose an available local Wi-Fi or Ethernet address. The previous address may have changed."});
        chosen = request.address;
    } else if (saved.automatic == true || !(*ready)->configured() || !saved.address) {
        // The address already being served is kept if it is still listed, so making an invitation
        // does not move the listener and drop connected devices.
        chosen = preferredLocalAddress(addresses, listeningAddress);
        automatic = true;
    } else if (current(*saved.address)) {
        // If the pinned address is gone, `chosen` stays empty: the nearby settings are left alone
        // and the invitation is made from the other routes, if there are any.
        chosen = saved.address;
    }

    // An already finished future stands in when there is nothing to open, so both cases continue
    // in the same place below.
    auto listened = makeReadyFuture<void>(loop, {});
    if (chosen) {
        auto next = saved;
        next.enabled = true;
        next.address = chosen;
        next.automatic = automatic;
        if (auto committed = (*ready)->commit(std::move(next)); !committed) return refuse(committed.error());
        listened = listen(*chosen);
    }
    std::weak_ptr<LocalNetworkController*> weak = alive;
    return listened.then([weak]() -> Result<bj::value> {
        auto self = weak.lock();
        if (!self) return nearbyStartOvertaken();
        auto& controller = **self;
        // The routes are read after the listener has opened, since a nearby route appears only
        // once its address is being served.
        auto routes = TRY(controller.connectionRoutes(3));
        if (routes.at("routes").as_array().empty())
            return APIError{409, "Connect this computer to Wi-Fi or Ethernet before pairing a device, or enable access "
                                 "away from home."};
        return controller.routeInvitation(routes);
    });
}

// Expects the object that connectionRoutes() returns and copies its fields, so a missing key would
// throw. The payload differs from that of invitation(), which is version 1 with a single address
// and port instead of a list of routes.
Result<bj::value> LocalNetworkController::routeInvitation(const bj::value& routes) {
    auto ready = TRY(readyRegistry());
    auto issued = ready->issueInvitation(loop.now());
    // Devices read wall time; the registry holds the expiry on the monotonic clock.
    auto expiresAt = platform::formatMessageTime(loop.wallNow() + LocalNetworkRegistry::invitationLifetime);
    const auto& list = routes.as_object();
    bj::object payload{{"version", list.at("version")},     {"serverName", list.at("serverName")},
                       {"certificate", list.at("certificate")}, {"secret", issued.secret},
                       {"expiresAt", expiresAt},               {"routes", list.at("routes")}};
    return bj::object{{"invitation", invitationURL(payload)}, {"expiresAt", expiresAt}};
}

}  // namespace velkin::access
