/*
 * Runs a chain of accepts on the loop and hands each connection to the owner's callback. A
 * successful listen starts the first accept, and each completion starts the next, at once after a
 * success or by timer after a tolerated failure. The listener and its pending accept meet in one
 * Acceptor, whose closed flag ends the chain and is never reset.
 */
#include "core/platform/AsioListen.h"

#include <cassert>
#include <utility>

#include "core/platform/AsioLoop.h"

namespace velkin::platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Shared with the pending accept, which may complete after the listener has gone: it holds
// it weakly, and a closed one takes nothing more.
struct TCPListener::Acceptor : std::enable_shared_from_this<Acceptor> {
    Acceptor(Loop& loop, Accepted accepted, Failed failed)
        : loop(loop), socket(asioContext(loop)), accepted(std::move(accepted)), failed(std::move(failed)) {}

    void acceptNext() {
        socket.async_accept([weak = weak_from_this()](const boost::system::error_code& error, tcp::socket connection) {
            auto self = weak.lock();
            if (!self || self->closed) return;
            if (!error) {
                self->accepted(std::move(connection));
                // The callback may have closed or destroyed the listener; the strong reference in
                // self keeps this object alive for the second check.
                if (!self->closed) self->acceptNext();
                return;
            }
            // The pause before a retry keeps a lasting failure, such as no free file descriptors,
            // from becoming a tight loop.
            if (!self->failed(error)) return self->close();
            self->retry = self->loop.schedule(std::chrono::milliseconds(100), [self = self.get()] {
                if (!self->closed) self->acceptNext();
            });
        });
    }

    void close() {
        if (closed) return;
        // Closing the socket completes the pending accept with an error; its handler sees this
        // flag and returns without asking failed.
        closed = true;
        retry.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    Loop& loop;
    tcp::acceptor socket;
    Accepted accepted;
    Failed failed;
    TaskHandle retry;
    std::uint16_t boundPort = 0;
    bool closed = false;
};

TCPListener::TCPListener(Loop& loop, Accepted accepted, Failed failed)
    : acceptor(std::make_shared<Acceptor>(loop, std::move(accepted), std::move(failed))) {}

TCPListener::~TCPListener() { acceptor->close(); }

boost::system::error_code TCPListener::listen(const std::string& address, std::uint16_t port, int backlog) {
    assert(acceptor->loop.isOnLoop());
    boost::system::error_code error;
    auto ip = asio::ip::make_address(address, error);
    if (error) return error;
    if (error = listenOn(acceptor->socket, tcp::endpoint(ip, port), backlog); error) return error;
    // Port 0 lets the system choose, so the bound port is read back from the socket.
    auto local = acceptor->socket.local_endpoint(error);
    if (error) return error;
    acceptor->boundPort = local.port();
    acceptor->acceptNext();
    return {};
}

std::uint16_t TCPListener::port() const { return acceptor->boundPort; }

bool TCPListener::isOpen() const { return !acceptor->closed; }

void TCPListener::close() { acceptor->close(); }

}  // namespace velkin::platform
