#pragma once
// A device as the bouncer sees it: a TLS client that trusts only the certificate an
// invitation carried and checks the server name, sending one request per connection.
// It runs on the test's own loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/Loop.h"
#include "support/HTTPTestClient.h"

namespace velkin::testing {

struct DeviceTLSClient {
    platform::Loop& loop;
    std::uint16_t port;
    std::string certificateDER;
    std::string serverName;
    std::string host = "127.0.0.1";
    // The local address to connect from (another loopback address stands for another
    // host); empty lets the system choose.
    std::string source;

    // One request with an optional JSON body and extra header lines ("Name: value").
    std::optional<ParsedReply> request(const std::string& method, const std::string& target,
                                       const std::optional<std::string>& token = std::nullopt,
                                       const std::optional<std::string>& body = std::nullopt,
                                       const std::vector<std::string>& headers = {}) const;
    // The raw bytes of one exchange, or nothing when the handshake failed.
    std::optional<std::string> exchange(const std::string& bytes) const;

    // An exchange left running on the loop: the test looks when it likes, and may walk away.
    class OpenExchange {
    public:
        struct State;
        explicit OpenExchange(std::shared_ptr<State> state) : state(std::move(state)) {}
        // The server closed the connection, or the handshake failed.
        bool finished() const;
        bool handshakeFailed() const;
        const std::string& received() const;
        // The device goes away: its socket closes without reading on.
        void close();

    private:
        std::shared_ptr<State> state;
    };
    // Connects and sends `bytes` as the loop runs; nothing waits.
    OpenExchange start(const std::string& bytes) const;
    // The bytes of one request, as `request` sends them.
    std::string requestBytes(const std::string& method, const std::string& target,
                             const std::optional<std::string>& token = std::nullopt,
                             const std::optional<std::string>& body = std::nullopt,
                             const std::vector<std::string>& headers = {}) const;
};

// What an invitation carries, decoded from its URL.
struct DecodedInvitation {
    std::string serverName;
    std::string certificateDER;
    std::string secret;
    std::string expiresAt;
    std::string payload;  // the JSON text
};
std::optional<DecodedInvitation> decodeInvitation(const std::string& url);

}  // namespace velkin::testing
