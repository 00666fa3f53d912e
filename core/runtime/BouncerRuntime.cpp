#include "core/runtime/BouncerRuntime.h"

#include <malloc.h>
#include <signal.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <sqlite3.h>

#include "core/access/LocalNetworkController.h"
#include "core/access/LocalNetworkDiscovery.h"
#include "core/api/AdministratorListener.h"
#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/irc/IdentResponder.h"
#include "core/runtime/BackgroundHelper.h"
#include "core/runtime/BouncerCLI.h"
#include "core/runtime/BouncerHostLifecycle.h"
#include "core/runtime/BouncerOptions.h"
#include "core/runtime/EventLoopGroup.h"
#include "core/runtime/OpenFileLimit.h"
#include "core/runtime/RuntimeSecurity.h"
#include "core/runtime/ServiceManagerNotice.h"
#include "core/runtime/SignalWatcher.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"

namespace velkin::runtime {

namespace {

void writeToStandardOutput(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Set once on the loop, waited for on the main thread.
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex);
        isOpen = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return isOpen; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
};

// The daemon from its data-directory guard to its exit. The main thread runs `run`; every
// component is built, used and released on the one loop thread, and the main thread only
// hands it steps and waits.
class Daemon {
public:
    Daemon(BouncerOptions options, const ServiceManagerNotice& serviceManager)
        : options(std::move(options)), serviceManager(serviceManager) {}
    Status run();

private:
    enum class Where { mainThread, loop };
    using StepFunction = Status (Daemon::*)();
    struct Step {
        std::string_view name;
        Where where;
        StepFunction function;
    };

    // The start-up road in its fixed order: `buildSteps` before anything but the
    // administrator API listens, `startSteps` once the shutdown action is in place.
    static std::span<const Step> buildSteps();
    static std::span<const Step> startSteps();

    Status perform(const Step& step);

    // Steps.
    Status openStore();
    Status buildIdentResponder();
    Status buildDeviceAccess();
    Status bindAdministrator();
    Status installShutdownHooks();
    Status startIdentResponder();
    Status startServerListener();
    Status startNetworksAndBecomeReady();

    void shutdownAction();
    void printListeningLines() const;
    std::optional<APIError> finishOnLoop();
    void abortStart();
    void releaseAll();

    const BouncerOptions options;
    const ServiceManagerNotice& serviceManager;
    std::optional<RuntimeSecurity> security;
    std::unique_ptr<EventLoopGroup> group;

    // Confined to the loop.
    std::shared_ptr<BouncerHostLifecycle> lifecycle;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<service::BouncerService> service;
    std::unique_ptr<irc::IdentServer> ident;
    // Outlives the controller, which withdraws its announcement when it shuts down.
    std::unique_ptr<access::LocalNetworkDiscovery> announcer;
    std::unique_ptr<access::LocalNetworkController> deviceAccess;
    std::optional<api::AdministratorListener> administrator;
    std::optional<APIError> recordedFailure;
    bool shuttingDown = false;

    Latch administratorClosed;
};

// Built after the loop and the host lifecycle exist, in this order. Nothing listens but
// the administrator API, so a failure only has to release what was built.
// The bouncer service is built in the store's step, on the store; the ident responder (loop,
// when configured) and the DNS-SD publisher (main thread) join between the store and the
// device-access controller, in that order.
std::span<const Daemon::Step> Daemon::buildSteps() {
    static constexpr Step steps[] = {
        {"history store and bouncer service", Where::loop, &Daemon::openStore},
        {"ident responder", Where::loop, &Daemon::buildIdentResponder},
        {"device-access controller", Where::loop, &Daemon::buildDeviceAccess},
        {"administrator listener", Where::loop, &Daemon::bindAdministrator},
        {"shutdown hooks", Where::loop, &Daemon::installShutdownHooks},
    };
    return steps;
}

// Started once the shutdown action is in place, so a failure here goes down the one
// shutdown road. The ident listener and then the server-mode device listener (both on the
// loop) come before the networks.
std::span<const Daemon::Step> Daemon::startSteps() {
    static constexpr Step steps[] = {
        {"ident listener", Where::loop, &Daemon::startIdentResponder},
        {"server device listener", Where::loop, &Daemon::startServerListener},
        {"networks and readiness", Where::loop, &Daemon::startNetworksAndBecomeReady},
    };
    return steps;
}

Status Daemon::perform(const Step& step) {
    if (step.where == Where::mainThread) return (this->*step.function)();
    return group->submit([this, &step] { return (this->*step.function)(); });
}

Status Daemon::openStore() {
    const auto path = (security->directory() / "history.sqlite3").string();
    store = TRY(store::Store::openBehindLoop(path, group->loop()));
    // A disk that refuses to take the log back lets it grow: the daemon's log says so, once
    // when it begins and once when it ends (the storage report fails with it meanwhile).
    store->observeLogFaults([](const Status& fault) {
        std::string line = fault ? "velkin: the write-ahead log is copied back into the history file again\n"
                                 : "velkin: " + fault.error().description + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    });
    // Isolated tests reach their HTTPS stand-ins on loopback; nothing else private opens up.
    discovery::DiscoveryHTTPClient::allowLoopback(options.allowInsecureLoopback);
    auto built = TRY(service::BouncerService::create(*store, group->loop(), options.allowInsecureLoopback));
    service = std::move(built);
    return {};
}

// Ident exists only when configured (server mode); it answers for the service's connections.
Status Daemon::buildIdentResponder() {
    if (!options.identConfiguration) return {};
    ident = std::make_unique<irc::IdentServer>(group->loop(), service->identConnections());
    return {};
}

Status Daemon::startIdentResponder() {
    if (!ident) return {};
    const auto& configuration = *options.identConfiguration;
    if (auto started = ident->start(configuration.bindAddress, configuration.port, configuration.trustedProxy);
        !started)
        return started;
    // A listener that closes while the daemon is not stopping leaves servers without
    // answers: the daemon stops and says why.
    ident->setOnListenerClosed([this] {
        if (shuttingDown) return;
        if (!recordedFailure) recordedFailure = APIError{503, "The configured ident listener stopped unexpectedly."};
        lifecycle->shutdown();
    });
    return {};
}

Status Daemon::buildDeviceAccess() {
    access::LocalNetworkController::Options settings{
        .directory = security->directory(),
        .administratorToken = security->token(),
        .lanPort = options.lanPort,
        .directPort = options.directPort,
        .serverConfiguration = options.serverConfiguration,
        .allowInsecureLoopback = options.allowInsecureLoopback,
    };
    // The router and relay helpers are this program's siblings.
    auto& loop = group->loop();
    settings.directMapper = std::make_shared<access::DirectPortMapping>(
        loop, BackgroundHelper::executable("velkin-router", "velkin", std::nullopt), std::make_unique<BackgroundHelper>(loop));
    settings.relayBridge = std::make_shared<access::RelayBridge>(
        loop, BackgroundHelper::executable("velkin-relay-bridge", "velkin", std::nullopt),
        std::make_unique<BackgroundHelper>(loop));
    // Only a desktop bouncer that may open nearby access announces it.
    if (!options.serverConfiguration && !options.allowInsecureLoopback) {
        announcer = std::make_unique<access::LocalNetworkDiscovery>();
        settings.publishDiscovery = [publisher = announcer.get()](const std::optional<std::string>& serverName, int port) {
            publisher->publish(serverName, port);
        };
    }
    deviceAccess = std::make_unique<access::LocalNetworkController>(group->loop(), service.get(), std::move(settings));
    return {};
}

Status Daemon::bindAdministrator() {
    api::HTTPHandler::Administrator context{security->token(), lifecycle, service.get(), deviceAccess.get()};
    auto listener = TRY(api::AdministratorListener::bind(group->loop(), options.host,
                                                         static_cast<std::uint16_t>(options.port), std::move(context)));
    administrator.emplace(std::move(listener));
    administrator->setOnClose([this] { administratorClosed.open(); });
    return {};
}

Status Daemon::installShutdownHooks() {
    lifecycle->setOnShutdown([this] { shutdownAction(); });
    deviceAccess->onServerFailure = [this](const APIError& error) {
        recordedFailure = error;
        lifecycle->shutdown();
    };
    return {};
}

// The one shutdown road: components stop in this order (bouncer service, device-access
// controller, ident responder, each when it exists), then the administrator listener
// closes, which wakes the main thread.
void Daemon::shutdownAction() {
    shuttingDown = true;
    if (service) service->shutdown();
    if (deviceAccess) deviceAccess->shutdown();
    if (ident) ident->shutdown();
    if (administrator) administrator->close();
}

// The controller binds its listener within the call, so the future is settled on return.
Status Daemon::startServerListener() {
    if (!options.serverConfiguration) return {};
    auto started = deviceAccess->startServer();
    if (const auto* outcome = started.peek()) return *outcome;
    return APIError::internal();
}

Status Daemon::startNetworksAndBecomeReady() {
    if (recordedFailure) return *recordedFailure;
    service->startEnabledNetworks();
    deviceAccess->resume();
    lifecycle->markReady();
    return {};
}

void Daemon::printListeningLines() const {
    std::string lines = "velkin listening on " + options.host + ":" + std::to_string(options.port) +
                        "; data: " + security->directory().string() + "\n";
    if (const auto& server = options.serverConfiguration)
        lines += "Encrypted device access listening on " + server->bindAddress + ":" + std::to_string(server->listenPort) +
                 "; advertised as " + server->publicHost + ":" + std::to_string(server->publicPort) + "\n";
    if (options.identConfiguration)
        lines += "Ident replies listening on " + options.identConfiguration->bindAddress + ":" +
                 std::to_string(options.identConfiguration->port) + "\n";
    writeToStandardOutput(lines);
}

std::optional<APIError> Daemon::finishOnLoop() {
    std::optional<APIError> failure;
    auto status = group->submit([this, &failure]() -> Status {
        if (deviceAccess) deviceAccess->onServerFailure = nullptr;
        lifecycle->shutdown();  // nothing when the action already ran
        failure = recordedFailure;
        return {};
    });
    if (!status) return status.error();
    return failure;
}

// A start step failed after the shutdown action was installed: it runs now, and its
// closing of the administrator listener is awaited before the loop goes.
void Daemon::abortStart() {
    auto status = group->submit([this]() -> Status {
        lifecycle->shutdown();
        if (administrator) administrator->close();
        return {};
    });
    if (status) administratorClosed.wait();
}

// Components are released on their own thread, the loop last but one and the guard (with
// its lock) last of all.
void Daemon::releaseAll() {
    if (group) {
        [[maybe_unused]] auto ignored = group->submit([this]() -> Status {
            administrator.reset();
            deviceAccess.reset();
            ident.reset();
            // The service reads and writes the store until it goes.
            service.reset();
            store.reset();
            lifecycle.reset();
            return {};
        });
        group->shutdown();
        group.reset();
    }
    security.reset();
}

Status Daemon::run() {
    // Refused, the daemon still runs within the soft limit it was given.
    (void)raiseOpenFileLimit();
    security.emplace(TRY(RuntimeSecurity::open(options.dataDirectory)));
    group = std::make_unique<EventLoopGroup>();
    lifecycle = std::make_shared<BouncerHostLifecycle>(
        group->loop(), options.command == BouncerOptions::Command::serve ? BouncerHostLifecycle::Mode::server
                                                                         : BouncerHostLifecycle::Mode::desktop);

    for (const auto& step : buildSteps()) {
        if (auto status = perform(step); !status) {
            releaseAll();
            return status;
        }
    }
    for (const auto& step : startSteps()) {
        if (auto status = perform(step); !status) {
            abortStart();
            releaseAll();
            return status;
        }
    }

    // Blocked before the lines appear, so a signal sent by whoever waited for them is held
    // until the watcher takes it instead of ending the process.
    SignalWatcher::blockShutdownSignals();
    printListeningLines();
    serviceManager.ready();
    auto& loop = group->loop();
    SignalWatcher signals([&loop, lifecycle = lifecycle] {
        loop.execute([lifecycle] { lifecycle->shutdown(); });
    });

    administratorClosed.wait();
    auto failure = finishOnLoop();
    signals.cancel();
    releaseAll();
    if (failure) return *failure;
    return {};
}

}  // namespace

BouncerRuntime::Outcome BouncerRuntime::run(const std::vector<std::string>& arguments) {
    if (asksForHelp(arguments)) {
        writeToStandardOutput(std::string(usageText()) + "\n");
        return {};
    }
    const auto environment = processEnvironment();
    const ServiceManagerNotice serviceManager(environment);
    auto stopped = [&serviceManager](Outcome outcome) {
        if (!outcome.status) serviceManager.stopped(outcome.status.error().description);
        return outcome;
    };
    auto parsed = BouncerOptions::parse(arguments, environment);
    if (!parsed) return stopped({parsed.error()});
    auto options = std::move(*parsed);
    if (!options.runsDaemon()) return {BouncerCLI::run(options), Outcome::Kind::command};
    // Freed heap at the top of a thread's arena goes back to the system only past 1 MB:
    // glibc's default gave back each small surplus, at the price of a madvise and a TLB
    // flush on every CPU for almost every group of stored lines.
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    // Nothing reads SQLite's memory statistics, and keeping them takes a process-wide mutex
    // around every allocation SQLite makes. Only possible before SQLite is first used.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Standard output and error may be a pipe whose reader has gone (a log collector that
    // restarted, a closed terminal): a line written there must fail, not end the daemon.
    // Sockets and helper pipes already see EPIPE as an error of their own.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    Daemon daemon(std::move(options), serviceManager);
    return stopped({daemon.run()});
}

}  // namespace velkin::runtime
