#pragma once
// A relay setup of the installation's own, made without a connection code: the first
// enrollment draws a setup for the relay host, saves it in `relay-enrollment.json` before
// anything is sent, and registers its connector with the relay service by the digest of the
// connector token; later enrollments send the same setup again.
//
// The default request is POST "/api/relay/namespaces/" + namespace + "/connector" on the
// setup's host and port, with the publisher token as bearer credential and the body
// {"version":1,"connectorHash":…}; a 200 reply names the endpoint and namespace back.
//
// Nothing in the daemon builds one, the device-access controller included: only its tests
// and the fuzz targets of its saved file and its reply do. At most one enrollment is in
// flight, bounded by 6 seconds; every caller of that moment shares its outcome. Loop-confined.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/access/LocalNetworkRegistry.h"
#include "core/access/RelaySetup.h"
#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/platform/Future.h"

namespace velkin::access {

class HostedRelayEnrollment {
public:
    using Fetch = Result<discovery::DiscoveryFetch>;
    using Transport = std::function<Fetch(const RelaySetup& setup, const std::string& body)>;
    using Send = std::function<Fetch(discovery::DiscoveryRequest request)>;

    struct Options {
        Transport transport;  // the default request over `send` when empty
        Send send;            // the outbound HTTPS client when empty
        StateFileSystem files = StateFileSystem::system();
    };

    static constexpr auto deadline = std::chrono::seconds(6);
    static constexpr std::size_t replyLimit = 1024;
    static constexpr std::string_view fileName = "relay-enrollment.json";

    // Reads back a setup saved by an earlier run; an unusable file blocks enrollment.
    HostedRelayEnrollment(const std::filesystem::path& directory, platform::Loop& loop, Options options);
    ~HostedRelayEnrollment();
    HostedRelayEnrollment(const HostedRelayEnrollment&) = delete;
    HostedRelayEnrollment& operator=(const HostedRelayEnrollment&) = delete;

    Future<RelaySetup> enroll();
    // Ends an enrollment in flight with 499 and abandons its request.
    void cancel();

    const std::optional<RelaySetup>& setup() const { return saved; }
    const std::optional<APIError>& storageError() const { return blocked; }

private:
    struct Attempt {
        std::string id;
        std::vector<Promise<RelaySetup>> waiters;
        std::function<void()> cancel;
        platform::TaskHandle deadline;
    };

    void finish(const std::string& id, Result<RelaySetup> result, bool cancelTransport);
    static Result<RelaySetup> validate(const discovery::DiscoveryHTTPResponse& response, const RelaySetup& expected);
    Fetch defaultTransport(const RelaySetup& setup, const std::string& body) const;

    platform::Loop& loop;
    std::filesystem::path url;
    Options options;
    std::optional<RelaySetup> saved;
    std::optional<APIError> blocked;
    std::optional<Attempt> operation;
    std::shared_ptr<HostedRelayEnrollment*> alive;
};

}  // namespace velkin::access
