#pragma once
// Listening sockets, for networking code only: keep it out of widely included headers.

#include <boost/asio/ip/tcp.hpp>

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

}  // namespace velkin::platform
