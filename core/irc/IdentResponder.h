#pragma once
// The ident responder (RFC 1413): an IRC server may ask which local user owns the TCP
// connection it accepted. The bouncer answers for its own outgoing IRC connections only,
// with the user name each registered, and refuses everything else.
//
// `IdentConnections` is the service's table of live IRC connections (one entry per open
// socket); `IdentServer` is the listener the runtime starts when ident is configured.
// Everything lives on the daemon's loop. Asio stays in the .cpp.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

// An IP address as ident compares it: IPv4 and IPv4-mapped IPv6 addresses are the same 4
// bytes; any other IPv6 address is 16 bytes and its scope.
struct IdentAddress {
    std::vector<std::uint8_t> bytes;
    std::uint32_t scope = 0;

    // From 4 or 16 address bytes; none for any other size.
    static std::optional<IdentAddress> make(const std::vector<std::uint8_t>& address, std::uint32_t scope = 0);
    // From a literal IP ("127.0.0.1", "::ffff:10.0.0.1"); none for anything else.
    static std::optional<IdentAddress> parse(const std::string& literal);
    bool operator==(const IdentAddress&) const = default;
};

// One query line: the port on our side (the IRC connection's local port), then the port on
// the querying side.
struct IdentQuery {
    int localPort = 0;
    int remotePort = 0;

    struct Malformed {};
    // A valid query, the reply to send at once (a port out of range), or malformed input
    // that gets no reply.
    using Parsed = std::variant<IdentQuery, std::string, Malformed>;
    static constexpr std::size_t longestLine = 128;
    // `line` includes its CR LF.
    static Parsed parse(std::string_view line);
    std::string response(const std::optional<std::string>& username) const;
};

class IdentConnections final {
public:
    explicit IdentConnections(platform::Loop& loop) : loop(loop) {}

    // Records one IRC connection; none when the user name is not 1 to 30 bytes of the
    // allowed characters or a port is out of range.
    std::optional<platform::UUID> add(const IdentAddress& local, int localPort, const IdentAddress& remote,
                                      int remotePort, const std::string& username);
    void remove(const platform::UUID& id);
    // The user name of the one connection the query names, seen from the query connection's
    // own local and peer addresses; a trusted proxy's queries need not match the remote
    // address. None for no match or several.
    std::optional<std::string> username(int localPort, int remotePort, const IdentAddress& local,
                                        const IdentAddress& peer,
                                        const std::optional<IdentAddress>& trustedProxy) const;
    std::size_t size() const { return connections.size(); }

    static bool validUsername(std::string_view username);

private:
    struct Connection {
        IdentAddress local;
        IdentAddress remote;
        int localPort = 0;
        int remotePort = 0;
        std::string username;
    };
    platform::Loop& loop;
    std::map<platform::UUID, Connection> connections;
};

class IdentServer final {
public:
    static constexpr std::size_t mostQueries = 128;
    static constexpr platform::Duration queryTimeLimit = std::chrono::seconds(5);

    IdentServer(platform::Loop& loop, std::shared_ptr<IdentConnections> connections);
    ~IdentServer();
    IdentServer(const IdentServer&) = delete;
    IdentServer& operator=(const IdentServer&) = delete;

    // Binds and listens (backlog 128, address reuse). 409 once started or stopped; 400 for a
    // proxy that is no specific literal address; the bind's own error otherwise.
    Status start(const std::string& host, int port, const std::optional<std::string>& trustedProxy);
    // Closes the listener and every query connection; later connections are refused.
    void shutdown();
    // Runs once when the listener closes, whatever the reason (shutdown included).
    void setOnListenerClosed(std::function<void()> closed);
    int port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

}  // namespace velkin::irc
