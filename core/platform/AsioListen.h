#pragma once
// Listening sockets, for networking code only: keep it out of widely included headers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::platform {

// Opens the acceptor, allows the address to be reused (a restarted daemon must not wait out
// TIME_WAIT), binds and listens; gives the first failure, or no error.
inline boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                          const boost::asio::ip::tcp::endpoint& endpoint, int backlog) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(backlog, error);
    return error;
}

// What a retry of a listen that failed with `error` meets: a port the user may not take comes
// back each time; an address in use, or one the machine does not have yet, may pass.
inline Recurrence recurrenceOfListenError(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) return Recurrence::mayPass;
    return recurrenceOfSystemError(error.value());
}

// A TCP listener on the loop: binds, then accepts one connection after another until it is
// closed. What becomes of a connection, and whether a failed accept is worth another try,
// is the policy of its owner.
class TCPListener {
public:
    using Accepted = std::function<void(boost::asio::ip::tcp::socket socket)>;
    // Asked after a failed accept: true tries again a little later (the failure concerned
    // one connection: a client that gave up, no file descriptors left), false stops: the
    // listener closes.
    using Failed = std::function<bool(const boost::system::error_code& error)>;

    TCPListener(Loop& loop, Accepted accepted, Failed failed);
    // Closes the listener: no callback runs after it.
    ~TCPListener();
    TCPListener(const TCPListener&) = delete;
    TCPListener& operator=(const TCPListener&) = delete;

    // Binds `address` ("127.0.0.1", "::1"; port 0 picks a free port) with address reuse,
    // listens with `backlog` and starts accepting. Call once, on the loop; gives the first
    // failure, or no error.
    boost::system::error_code listen(const std::string& address, std::uint16_t port, int backlog);
    std::uint16_t port() const;
    bool isOpen() const;
    // Stops accepting. Idempotent.
    void close();

private:
    struct Acceptor;
    std::shared_ptr<Acceptor> acceptor;
};

}  // namespace velkin::platform
