#pragma once
// The work of the `velkin-relay-bridge` program: it publishes this installation at the
// relay and feeds every device the relay sends to the loopback relay listener.
//
// Wire protocol with the relay (ours; every connection is TLS to the relay host on port
// 443, the certificate checked against the system roots and the host name):
// - control connection: the bridge sends "PUBLISH <namespace> <publisherToken>\n"; the
//   relay answers "OK\n" (or closes, or answers "ERROR <sentence>\n"); afterwards the relay
//   sends "ATTACH <id>\n" once per device connection waiting for this namespace, and
//   "PING\n" now and then, which the bridge answers with "PONG\n";
// - attach connection, one per device: the bridge sends
//   "ATTACH <namespace> <id> <publisherToken>\n" and from then on the bytes of the
//   connection are the device's, forwarded both ways, unchanged, to 127.0.0.1:localPort.
//   The device's TLS runs end to end to the bouncer; the bridge never sees inside it.
// Ids are 1 to 64 characters of [A-Za-z0-9-]. Lines are at most 512 bytes. A connection
// whose TLS handshake has not finished 15 seconds after it was begun is given up, and so is
// a control connection whose publication the relay leaves unanswered for 15 seconds more.
//
// Status lines on standard output: "connecting" while (re)connecting with backoff (1 s
// doubling to 30 s), "online" once the relay accepted the namespace, "error" with a short
// sentence when the relay refuses it; the current one repeated every 20 seconds. The
// publisher token never appears in a status line.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::helpers {

struct RelayBridgeRequest {
    std::string host;
    int port = 443;
    std::string namespaceId;
    std::string publisherToken;
    int localPort = 0;

    // The one request line; 400 for anything else.
    static Result<RelayBridgeRequest> parse(std::string_view line);
};

// One line the relay sends on the control connection, without its line feed.
struct RelayControlLine {
    enum class Kind { accepted, refused, ping, attach, unknown };
    Kind kind = Kind::unknown;
    std::string id;  // for `attach`: the waiting device connection, a valid id

    // "OK", "ERROR..." (any sentence), "PING" or "ATTACH <id>"; anything else is `unknown`.
    static RelayControlLine parse(std::string_view line);
};

class RelayBridgeHelper {
public:
    struct Options {
        // Where to connect instead of resolving the host (a test's stand-in relay); the TLS
        // name check still uses the request's host.
        std::optional<std::pair<std::string, std::uint16_t>> connectTo;
        // Extra trusted authority file (tests); the system roots are always trusted.
        std::optional<std::string> authorityFile;
        std::function<void(const std::string& line)> status;
    };

    RelayBridgeHelper(platform::Loop& loop, RelayBridgeRequest request, Options options);
    ~RelayBridgeHelper();
    void start();
    // Device connections forwarded now.
    std::size_t attachedCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

// The program: reads the request line from standard input, runs until standard input
// closes, exits 0 then (2 for a bad request).
int relayBridgeMain();

}  // namespace velkin::helpers
