#pragma once
// The daemon's one outbound HTTPS client.
//
// One call fetches one resource from one host: it resolves the name off the loop (at most 4
// resolutions at once in the process; `WhenResolversBusy` says what a request does when all
// are taken), connects only to the resolved addresses that are public (never resolving the
// name again, so a second, different answer cannot steer the connection), speaks HTTP/1.1
// over TLS with the certificate checked against the name, sends one request on a fresh
// connection and collects one response within the caller's byte limit. Redirects, content
// encodings and protocol switches are refused. There is no overall time-out: each caller
// bounds the request with its own timer and calls `cancel`.
//
// Every failure is an APIError whose sentence speaks of discovery, whoever the caller is.
// Asio and OpenSSL stay in the .cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/discovery/DiscoveryAddress.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::platform {
class TLSClientContext;
}

namespace velkin::discovery {

struct DiscoveryHTTPResponse {
    int status = 0;
    std::optional<std::string> mediaType;  // lower case, without parameters
    std::string body;
};

struct DiscoveryFetch {
    Future<DiscoveryHTTPResponse> future;
    // Ends the request at once with 499; harmless when called again or after the end.
    std::function<void()> cancel;
};

enum class HTTPMethod { get, put, post, del };

// What a request does when every resolver is taken. The limit is there to keep a burst from
// occupying resolver threads, not to lose requests: a discovery, where a person waits for
// the answer, is refused at once and tried again by hand; the account service's requests (a
// burst of pushes and registrations for many devices) wait their turn instead, and those for
// one host and port share a single resolution. A waiting request leaves the queue when it is
// cancelled (its caller's time-out included), and the queue is bounded.
enum class WhenResolversBusy { refuse, wait };

struct DiscoveryRequest {
    std::string domain;  // resolved, the TLS server name and the Host value
    std::uint16_t port = 443;
    std::string path;    // the request target exactly as written
    HTTPMethod method = HTTPMethod::get;
    std::optional<std::string> bearer;
    std::optional<std::string> body;  // sent as JSON when present, even when empty
    std::int64_t maximumBytes = 0;    // largest response body accepted
    std::vector<std::pair<std::string, std::string>> additionalHeaders;
    WhenResolversBusy whenBusy = WhenResolversBusy::refuse;
};

struct DiscoveryHTTPClient {
    static constexpr int maximumResolutions = 4;
    // Requests that wait for a resolution of their host (or share one running) at once in
    // the process; beyond it a waiting request is refused too. Above the push engine's 100
    // requests in flight and the account link's grant request.
    static constexpr int maximumWaiting = 128;
    static constexpr platform::Duration connectTimeout = std::chrono::seconds(2);

    // GET on port 443 without credentials.
    static DiscoveryFetch fetch(std::string domain, std::string path, std::int64_t maximumBytes,
                                platform::Loop& loop, std::shared_ptr<platform::TLSClientContext> tlsContext);
    static DiscoveryFetch request(DiscoveryRequest request, platform::Loop& loop,
                                  std::shared_ptr<platform::TLSClientContext> tlsContext);

    // The two outward steps, replaceable by tests. `Resolve` runs off the loop and may block;
    // waiting requests for one host and port share the answer of the first one's `Resolve`.
    // `Connect` gives, on the loop, the address a candidate is actually dialled at.
    using Resolve = std::function<Result<std::vector<SocketAddress>>(const std::string& domain)>;
    using Connect = std::function<Future<SocketAddress>(const SocketAddress& candidate)>;
    static DiscoveryFetch request(DiscoveryRequest request, platform::Loop& loop,
                                  std::shared_ptr<platform::TLSClientContext> tlsContext, Resolve resolve,
                                  Connect connect);

    // For isolated tests only (--allow-insecure-loopback): also lets requests connect to
    // 127.0.0.0/8 and ::1, and to no other non-public address. Set once at start-up.
    static void allowLoopback(bool allowed);
    static bool loopbackAllowed();

    // Name resolutions running now in the process.
    static int activeResolutions();
    // Requests of the waiting kind whose resolution has not yet answered, running or queued.
    static int waitingRequests();
};

}  // namespace velkin::discovery
