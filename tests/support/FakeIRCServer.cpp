/*
 * Plays an IRC server on a loopback port, driven by the test's loop. Accepted clients, after their
 * handshake if TLS is on, wait in a queue while their lines are already being read;
 * `waitForClient` makes the first of them current, and reading, sending and closing then act on
 * that one. Each line goes both to its connection's own queue, which the expecting calls use up,
 * and to one transcript shared by all connections. Callbacks run while the loop runs, so arrivals
 * and closes by the client show up only then.
 */
#include "support/FakeIRCServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioLoop.h"

namespace velkin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct FakeIRCServer::Impl {
    // Port 0 lets the system choose a free port, which `port` reads back from the acceptor.
    explicit Impl(platform::Loop& loop)
        : loop(loop), acceptor(platform::asioContext(loop), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    struct Connection {
        explicit Connection(tcp::socket socket) : socket(std::move(socket)) {}
        tcp::socket socket;
        // Wraps the socket above by reference, so the socket is declared first and the connection
        // must stay where it is in memory; shared pointers hold it.
        std::optional<asio::ssl::stream<tcp::socket&>> tls;
        asio::streambuf input;
        std::deque<std::string> lines;
        bool closed = false;

        template <class Handler>
        void readLine(Handler handler) {
            if (tls)
                asio::async_read_until(*tls, input, "\n", std::move(handler));
            else
                asio::async_read_until(socket, input, "\n", std::move(handler));
        }
        // Blocks until the bytes are handed over, so a test's sends keep their order. Errors are
        // dropped; the pending read reports a lost client.
        void write(std::string_view bytes) {
            boost::system::error_code ignored;
            if (tls)
                asio::write(*tls, asio::buffer(bytes.data(), bytes.size()), ignored);
            else
                asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ignored);
        }
    };

    platform::Loop& loop;
    tcp::acceptor acceptor;
    std::optional<asio::ssl::context> tlsContext;
    std::deque<std::shared_ptr<Connection>> pending;  // accepted, not yet taken by waitForClient
    std::shared_ptr<Connection> current;
    std::vector<std::shared_ptr<Connection>> everyConnection;  // closed with the server
    std::vector<std::string> transcript;
    std::size_t connections = 0;
    bool accepting = true;

    void accept() {
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            // Closing the acceptor ends the loop of accepts here. This callback may run after the
            // Impl is gone, so it must return before touching any member.
            if (error) return;
            // Counted before the handshake, so a client that fails TLS raises the count yet is not
            // offered to `waitForClient`.
            ++connections;
            auto connection = std::make_shared<Connection>(std::move(socket));
            everyConnection.push_back(connection);
            if (tlsContext) {
                connection->tls.emplace(connection->socket, *tlsContext);
                connection->tls->async_handshake(asio::ssl::stream_base::server,
                                                 [this, connection](const boost::system::error_code& failed) {
                                                     if (failed) return;
                                                     // Under TLS the queue follows the order in which
                                                     // handshakes finish, which may differ from the order
                                                     // of connecting.
                                                     pending.push_back(connection);
                                                     read(connection);
                                                 });
            } else {
                pending.push_back(connection);
                read(connection);
            }
            if (accepting) accept();
        });
    }

    void read(const std::shared_ptr<Connection>& connection) {
        connection->readLine([this, connection](const boost::system::error_code& error, std::size_t size) {
            if (error) {
                // Touches just the connection, which the callback keeps alive, since the server
                // may already be destroyed when the read is cancelled.
                connection->closed = true;
                return;
            }
            std::string line(asio::buffers_begin(connection->input.data()),
                             asio::buffers_begin(connection->input.data()) + size);
            // Takes one line and leaves what arrived behind it for the next read: of "NICK
            // a\r\nUSER", 8 bytes go, giving "NICK a", and "USER" waits for its line end.
            connection->input.consume(size);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            transcript.push_back(line);
            connection->lines.push_back(std::move(line));
            read(connection);
        });
    }
};

FakeIRCServer::FakeIRCServer(platform::Loop& loop) : impl(std::make_unique<Impl>(loop)) { impl->accept(); }

FakeIRCServer::FakeIRCServer(platform::Loop& loop, TLS tls) : impl(std::make_unique<Impl>(loop)) {
    impl->tlsContext.emplace(asio::ssl::context::tls_server);
    impl->tlsContext->use_certificate_chain_file(tls.certificateFile);
    impl->tlsContext->use_private_key_file(tls.keyFile, asio::ssl::context::pem);
    impl->accept();
}

// Closing the sockets cancels the reads and handshakes still pending, including those of clients
// the test did not take.
FakeIRCServer::~FakeIRCServer() {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& connection : impl->everyConnection) connection->socket.close(ignored);
}

std::uint16_t FakeIRCServer::port() const { return impl->acceptor.local_endpoint().port(); }

// Taking a new client closes the one before it. When none arrives in time, the current client
// stays as it was.
bool FakeIRCServer::waitForClient() {
    if (!impl->loop.runUntil([&] { return !impl->pending.empty(); })) return false;
    if (impl->current) {
        boost::system::error_code ignored;
        impl->current->socket.close(ignored);
    }
    impl->current = impl->pending.front();
    impl->pending.pop_front();
    return true;
}

// Lines already queued are handed out even after the client has closed. Nothing means no client, a
// closed one with no lines left, or the limit reached.
std::optional<std::string> FakeIRCServer::nextLine(std::chrono::milliseconds realLimit) {
    auto connection = impl->current;
    if (!connection) return std::nullopt;
    impl->loop.runUntil([&] { return !connection->lines.empty() || connection->closed; }, realLimit);
    if (connection->lines.empty()) return std::nullopt;
    auto line = std::move(connection->lines.front());
    connection->lines.pop_front();
    return line;
}

// Lines before the match are used up, though the transcript keeps them. The limit starts anew for
// each line, so with 100 ms and a different line every 60 ms the call goes on waiting.
bool FakeIRCServer::expectLine(std::string_view line, std::chrono::milliseconds realLimit) {
    while (auto next = nextLine(realLimit))
        if (*next == line) return true;
    return false;
}

std::optional<std::string> FakeIRCServer::expectPrefix(std::string_view prefix) {
    while (auto next = nextLine())
        if (next->starts_with(prefix)) return next;
    return std::nullopt;
}

void FakeIRCServer::send(std::string_view line) { sendRaw(std::string(line) + "\r\n"); }

// Adds no line end, so a test can send half a line or several at once. Without a connected client
// the bytes are dropped silently.
void FakeIRCServer::sendRaw(std::string_view bytes) {
    if (!impl->current || impl->current->closed) return;
    impl->current->write(bytes);
}

void FakeIRCServer::disconnect() {
    if (!impl->current) return;
    boost::system::error_code ignored;
    impl->current->socket.shutdown(tcp::socket::shutdown_both, ignored);
    impl->current->socket.close(ignored);
    // Set here and not left to the cancelled read, so `clientConnected` is false before the loop
    // runs again. The client stays current, and its queued lines can still be read.
    impl->current->closed = true;
}

void FakeIRCServer::reset() {
    if (!impl->current) return;
    boost::system::error_code ignored;
    // With a linger time of zero, close sends a TCP reset instead of an orderly end, so the client
    // sees its connection break.
    impl->current->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    impl->current->socket.close(ignored);
    impl->current->closed = true;
}

void FakeIRCServer::closeListener() {
    // Keeps an accept that has already completed from starting another on the closed acceptor.
    // Clients already connected are unaffected, but `port` needs an open acceptor, so ask for it
    // earlier.
    impl->accepting = false;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
}

bool FakeIRCServer::clientConnected() const { return impl->current && !impl->current->closed; }
std::size_t FakeIRCServer::connectionCount() const { return impl->connections; }
const std::vector<std::string>& FakeIRCServer::transcript() const { return impl->transcript; }

}  // namespace velkin::testing
