#pragma once
// A scripted IRC server on 127.0.0.1 for exact protocol transcripts. It runs on the test's
// own loop, so a test drives both sides: it waits (in real time, for socket traffic only)
// for the client's lines and answers with the lines the case needs. Time-outs of the client
// are still tested on the manual clock: the server simply stays silent.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/Loop.h"

namespace velkin::testing {

class FakeIRCServer {
public:
    // A TLS server presents this certificate chain and key to every client.
    struct TLS {
        std::string certificateFile;
        std::string keyFile;
    };

    explicit FakeIRCServer(platform::Loop& loop);
    FakeIRCServer(platform::Loop& loop, TLS tls);
    ~FakeIRCServer();
    FakeIRCServer(const FakeIRCServer&) = delete;
    FakeIRCServer& operator=(const FakeIRCServer&) = delete;

    std::uint16_t port() const;

    // Waits for the next client connection; a new connection replaces the current one.
    bool waitForClient();
    // The next line the client sent (without CR LF), waiting for it; nothing when the client
    // closed or nothing came within `realLimit`.
    std::optional<std::string> nextLine(std::chrono::milliseconds realLimit = platform::Loop::stuckRunLimit);
    // Reads lines until one equals `line` exactly; gives whether it came, each within `realLimit`.
    bool expectLine(std::string_view line, std::chrono::milliseconds realLimit = platform::Loop::stuckRunLimit);
    // Reads lines until one starts with `prefix`; gives it.
    std::optional<std::string> expectPrefix(std::string_view prefix);

    // Sends one line; CR LF is added.
    void send(std::string_view line);
    // Sends raw bytes as they are.
    void sendRaw(std::string_view bytes);
    // Closes the current client connection from the server side.
    void disconnect();
    // Resets the current client connection (TCP RST), as a server that crashed does: the
    // client's next write fails at once, before its loop has seen the connection end.
    void reset();
    // Stops accepting: later connection attempts are refused.
    void closeListener();

    bool clientConnected() const;
    std::size_t connectionCount() const;
    // Every line received on any connection, in order.
    const std::vector<std::string>& transcript() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

}  // namespace velkin::testing
