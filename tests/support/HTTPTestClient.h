#pragma once
// HTTP test helpers: a reply parser and a loopback client driven by the test's own loop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/Loop.h"

namespace velkin::testing {

struct ParsedReply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Reads one complete HTTP/1.1 response (head and a body of its Content-Length).
std::optional<ParsedReply> parseReply(std::string_view bytes);

// A client of 127.0.0.1 whose socket runs on `loop`; the test drives the loop. It connects
// from `source` when given (another loopback address stands for another host), to ::1
// when that is an IPv6 address.
class LoopbackClient {
public:
    LoopbackClient(platform::Loop& loop, std::uint16_t port, const std::string& source = {});
    ~LoopbackClient();

    // Queues bytes to send once connected.
    void send(std::string bytes);
    bool connected() const;
    // True once the server closed (or reset) the connection.
    bool closed() const;
    const std::string& received() const;

    // Runs the loop until the server closes; gives what it sent.
    std::string waitForClose();
    bool waitForConnect();

    struct State;

private:
    platform::Loop& loop;
    std::shared_ptr<State> state;
};

// Connects, sends `request`, waits for the server to close and parses what came back.
std::optional<ParsedReply> exchange(platform::Loop& loop, std::uint16_t port, std::string request);

}  // namespace velkin::testing
