#pragma once
// The managed hostname client: keeps an operator-issued DNS name pointed at the bouncer's
// public IPv4 address.
//
// A cycle reads the record's lease, then updates it (PUT with the address), withdraws it
// (DELETE) or only looks again later: after 600 s while the record is active, 5 s while
// it is pending, 60 s after a failure, and not at all when idle. At most one request is in
// flight, each bounded by a 15-second deadline; a wake during a cycle is folded into one
// more cycle right after it. Every update carries a revision one above any seen, saved
// before the request is sent. `stop` moves the generation on, so a late reply is dropped.
//
// Built at start-up in both modes, started only in desktop mode. The device-access
// controller feeds it the public address and uses `activeHostname` as the direct route's
// host. Loop-confined.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/access/ManagedDNSSetup.h"
#include "core/api/DeviceAccess.h"
#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/platform/Loop.h"

namespace velkin::access {

// Where the service stands with a lease's address record.
enum class ManagedDNSLeaseState { active, pending, withdrawn };
std::string_view wireName(ManagedDNSLeaseState state);  // "active", "pending", "withdrawn"
std::optional<ManagedDNSLeaseState> parseManagedDNSLeaseState(std::string_view word);

// A lease as the service returns it.
struct ManagedDNSLease {
    std::string hostname;
    std::int64_t revision = 0;
    ManagedDNSLeaseState state = ManagedDNSLeaseState::pending;
    std::optional<std::string> ipv4;
    std::optional<std::string> expiresAt;

    std::optional<platform::WallTime> expiration() const;
    // 502 "The managed hostname service returned an invalid response." unless it is a
    // coherent lease of the setup's hostname.
    Status validate(const ManagedDNSSetup& setup) const;
    static Result<ManagedDNSLease> fromJSON(const boost::json::value& value);
};

// The administrator's view: every key always written, null for an absent value.
struct ManagedDNSStatus {
    bool enabled = false;
    std::optional<std::string> hostname;
    std::string state = "off";  // "error", "waiting", "active", "updating", "off", "withdrawing"
    std::optional<std::string> ipv4;
    std::optional<std::string> expiresAt;
    std::optional<std::string> error;

    boost::json::value toJSON() const;
};

class ManagedDNSController {
public:
    using Fetch = Result<discovery::DiscoveryFetch>;
    using Transport = std::function<Fetch(const ManagedDNSSetup& setup, discovery::HTTPMethod method,
                                          const std::optional<std::string>& body)>;
    // The outbound HTTPS call under the default transport; tests point it at a stand-in.
    using Send = std::function<Fetch(discovery::DiscoveryRequest request)>;

    struct Options {
        Transport transport;  // the lease request over `send` when empty
        Send send;            // the outbound HTTPS client when empty
        StateFileSystem files = StateFileSystem::system();
    };

    static constexpr auto requestDeadline = std::chrono::seconds(15);
    static constexpr auto activeRecheck = std::chrono::seconds(600);
    static constexpr auto pendingRecheck = std::chrono::seconds(5);
    static constexpr auto failureRecheck = std::chrono::seconds(60);
    static constexpr auto renewalAge = std::chrono::seconds(600);
    static constexpr std::int64_t replyLimit = 4096;

    // Loads managed-dns.json; a failure is kept as the initialization error.
    ManagedDNSController(const std::filesystem::path& directory, platform::Loop& loop, Options options);
    ~ManagedDNSController();
    ManagedDNSController(const ManagedDNSController&) = delete;
    ManagedDNSController& operator=(const ManagedDNSController&) = delete;

    void start();
    void stop();
    // The only way the public address arrives; anything but a public IPv4 address is none.
    void setPublicAddress(const std::optional<std::string>& address);
    // The text itself when it is a public IPv4 address in canonical dotted-quad form.
    static std::optional<std::string> publicIPv4(std::string_view text);

    // The managed name while its record is active for the current address and unexpired.
    std::optional<std::string> activeHostname() const;
    ManagedDNSStatus status() const;
    // Enables (with a new or the saved setup) or disables the hostname; saved first.
    Result<ManagedDNSStatus> configure(const api::ManagedDNSRequest& request);

    bool running() const { return isRunning; }
    bool busy() const { return isBusy; }
    bool waiting() const { return timer.active(); }
    const std::optional<ManagedDNSStorage>& storage() const { return store; }

private:
    using Completion = std::function<void(Result<ManagedDNSLease>)>;
    enum class Update { put, withdraw };

    void wake();
    void cycle();
    void send(const ManagedDNSSetup& setup, discovery::HTTPMethod method, std::optional<std::string> body,
              Completion completion);
    void decide(const ManagedDNSSetup& setup, Result<ManagedDNSLease> lease);
    void update(const ManagedDNSSetup& setup, const ManagedDNSLease& lease, Update kind);
    void check(Result<ManagedDNSLease> lease, std::int64_t revision, const std::optional<std::string>& address,
               Update kind);
    void fail();
    void finish(std::optional<platform::Duration> after, bool clearError);
    Fetch defaultTransport(const ManagedDNSSetup& setup, discovery::HTTPMethod method,
                           const std::optional<std::string>& body) const;

    platform::Loop& loop;
    Options options;
    std::optional<ManagedDNSStorage> store;
    std::optional<std::string> initializationError;
    std::optional<std::string> error;
    std::optional<std::string> source;
    std::optional<ManagedDNSLease> remote;
    std::optional<platform::WallTime> lastRenewed;  // none: the distant past
    platform::TaskHandle timer;
    platform::TaskHandle deadline;
    std::function<void()> operation;  // cancels the request in flight
    std::int64_t generation = 0;
    bool isRunning = false;
    bool isBusy = false;
    bool changed = false;
    std::shared_ptr<ManagedDNSController*> alive;
};

}  // namespace velkin::access
