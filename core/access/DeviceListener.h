#pragma once
// One encrypted device listener: a TCP acceptor on the daemon's loop whose every accepted
// connection becomes a TLS byte stream made from the bouncer's identity.
//
// The listener decides nothing about a connection: it hands each one to the device-access
// controller, which admits it (generation, capacity, deadline) or closes it. The TLS
// handshake runs on the stream's first read, once the peer's whole ClientHello has arrived,
// so a refused connection costs no handshake, and one whose peer sent nothing or part of a
// hello holds its socket and no TLS state. Asio and OpenSSL stay in the .cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/access/ClosingConnections.h"
#include "core/api/HTTPConnection.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace boost::asio::ssl {
class context;
}

namespace velkin::access {

// A TLS server stream that reports when it is closed, whoever closes it.
class DeviceStream : public api::ByteStream {
public:
    // Set before the stream is used; runs once, on the loop, when the stream closes.
    virtual void setOnClose(std::function<void()> hook) = 0;
    // The host the connection came from, as `deviceSource` gives it; empty when the peer
    // was gone before it could be read.
    virtual const std::string& source() const = 0;
};

// The host a peer address stands for when pairing attempts are shared out: an IPv4 address
// itself (also when written IPv4-mapped), an IPv6 address by its /64, which one host
// usually holds whole ("2001:db8:1:2::/64"). Empty for text that is no address.
std::string deviceSource(std::string_view address);

class DeviceListener {
public:
    using Accept = std::function<void(std::unique_ptr<DeviceStream> stream)>;

    // Binds `address`:`port` (port 0 picks one) with address reuse and a backlog of 4,096
    // (the .cpp says why), and starts accepting. Call on the loop. A bind failure is 500 with the socket's reason.
    // Its connections wait for their peers' close_notify in a place of `closing`.
    static Result<DeviceListener> bind(platform::Loop& loop, const std::string& address, std::uint16_t port,
                                       std::shared_ptr<boost::asio::ssl::context> context,
                                       std::shared_ptr<ClosingConnections> closing, Accept accept);

    DeviceListener(DeviceListener&&) noexcept;
    ~DeviceListener();

    std::uint16_t port() const;
    // Stops accepting; `onClose` does not run for a close asked for here.
    void close();
    // Runs once when the listener stops accepting on its own (its socket failed).
    void setOnClose(std::function<void()> hook);

    struct State;

private:
    explicit DeviceListener(std::shared_ptr<State> state);
    std::shared_ptr<State> state;
};

}  // namespace velkin::access
