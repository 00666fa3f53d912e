/*
 * Answers ident queries over TCP from a table of live IRC connections. IdentServer::start opens
 * the acceptor, and Impl::accept passes each socket to an IdentQueryConnection, which reads one
 * line, has IdentQuery::parse split it, looks the ports up in IdentConnections and writes one
 * reply before closing. Socket addresses and the trusted proxy both go through IdentAddress::make,
 * so they compare byte for byte. Nothing here takes a lock: the table and the flags belong to the
 * loop's thread. Pending accepts and the timer hold weak pointers, while a pending read or write
 * keeps its own query alive.
 */
#include "core/irc/IdentResponder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioListen.h"
#include "core/platform/AsioLoop.h"

namespace velkin::irc {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string_view identTrim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The caller has already checked for digits, so nothing here means a number outside 1 to 65535. A
// number too long for an int, such as 99999999999, fails in from_chars and ends the same way.
std::optional<int> identPort(std::string_view text) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
    return value;
}

// An IPv6 socket reports an IPv4 peer as a mapped address; make turns that into the same 4 bytes
// an IPv4 socket would give.
std::optional<IdentAddress> identAddressOf(const asio::ip::address& address) {
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return IdentAddress::make({bytes.begin(), bytes.end()});
    }
    auto v6 = address.to_v6();
    auto bytes = v6.to_bytes();
    return IdentAddress::make({bytes.begin(), bytes.end()}, static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace

std::optional<IdentAddress> IdentAddress::make(const std::vector<std::uint8_t>& address, std::uint32_t scope) {
    // The scope is dropped for IPv4, because equality compares it too and a stray value would make
    // equal addresses differ.
    if (address.size() == 4) return IdentAddress{address, 0};
    if (address.size() != 16) return std::nullopt;
    static constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), address.begin()))
        return IdentAddress{{address.begin() + 12, address.end()}, 0};
    return IdentAddress{address, scope};
}

std::optional<IdentAddress> IdentAddress::parse(const std::string& literal) {
    error_code error;
    auto address = asio::ip::make_address(literal, error);
    if (error) return std::nullopt;
    return identAddressOf(address);
}

IdentQuery::Parsed IdentQuery::parse(std::string_view line) {
    // The shortest valid line is "1,1" with CR LF, 5 bytes; the upper limit counts the CR LF as
    // well.
    if (line.size() < 5 || line.size() > longestLine || !line.ends_with("\r\n")) return Malformed{};
    line.remove_suffix(2);
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) return Malformed{};
    const std::string_view first = identTrim(line.substr(0, comma));
    const std::string_view second = identTrim(line.substr(comma + 1));
    auto digits = [](std::string_view text) {
        return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    // Anything but plain digits, a sign or an empty side included, gets no reply. Digits that name
    // no port do get one, below.
    if (!digits(first) || !digits(second)) return Malformed{};
    auto local = identPort(first);
    auto remote = identPort(second);
    // The error repeats the numbers as they were written, without the blanks around them: "0
    // ,70000" is answered with "0, 70000 : ERROR : INVALID-PORT".
    if (!local || !remote) return std::string(first) + ", " + std::string(second) + " : ERROR : INVALID-PORT\r\n";
    return IdentQuery{*local, *remote};
}

// Prints the parsed numbers, so a query for "0023" is answered with 23. The user name goes in
// unescaped and relies on the check made by IdentConnections::add.
std::string IdentQuery::response(const std::optional<std::string>& username) const {
    const std::string ports = std::to_string(localPort) + ", " + std::to_string(remotePort) + " : ";
    if (!username) return ports + "ERROR : NO-USER\r\n";
    return ports + "USERID : UNIX : " + *username + "\r\n";
}

// Blanks, colons and line ends are not in the set, so an accepted name cannot break up the reply
// line it is put into.
bool IdentConnections::validUsername(std::string_view username) {
    if (username.empty() || username.size() > 30) return false;
    return std::ranges::all_of(username, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._-[]\\`^{}|").find(c) != std::string_view::npos;
    });
}

// The id returned is the only handle for remove. The same addresses and ports may be added twice;
// username then finds two matches and names nobody.
std::optional<platform::UUID> IdentConnections::add(const IdentAddress& local, int localPort,
                                                    const IdentAddress& remote, int remotePort,
                                                    const std::string& username) {
    assert(loop.isOnLoop());
    if (!validUsername(username) || localPort < 1 || localPort > 65535 || remotePort < 1 || remotePort > 65535)
        return std::nullopt;
    const auto id = platform::UUID::random();
    connections.emplace(id, Connection{local, remote, localPort, remotePort, username});
    return id;
}

void IdentConnections::remove(const platform::UUID& id) {
    assert(loop.isOnLoop());
    connections.erase(id);
}

// Walks the whole table rather than stopping at the first match, since a second match must turn
// the answer into none. The local address has to match even for the trusted proxy.
std::optional<std::string> IdentConnections::username(int localPort, int remotePort, const IdentAddress& local,
                                                       const IdentAddress& peer,
                                                       const std::optional<IdentAddress>& trustedProxy) const {
    assert(loop.isOnLoop());
    const bool proxied = trustedProxy && *trustedProxy == peer;
    const Connection* found = nullptr;
    for (const auto& [id, connection] : connections) {
        if (connection.localPort != localPort || connection.remotePort != remotePort || connection.local != local)
            continue;
        // Only the proxy skips this test, so its query can match two connections that share a
        // local port and lead to different servers on the same remote port.
        if (!proxied && connection.remote != peer) continue;
        if (found) return std::nullopt;  // ambiguous: say nothing rather than guess
        found = &connection;
    }
    if (!found) return std::nullopt;
    return found->username;
}

// ---- The listener ----------------------------------------------------------------------

namespace {

// One query connection: one line of at most 128 bytes within 5 seconds, one reply, closed.
struct IdentQueryConnection : std::enable_shared_from_this<IdentQueryConnection> {
    IdentQueryConnection(tcp::socket socket, std::weak_ptr<IdentConnections> connections,
                         std::optional<IdentAddress> trustedProxy)
        : socket(std::move(socket)), connections(std::move(connections)), trustedProxy(std::move(trustedProxy)) {}

    tcp::socket socket;
    // Weak, so a waiting query does not keep the table alive; once the table is gone the reply is
    // NO-USER.
    std::weak_ptr<IdentConnections> connections;
    std::optional<IdentAddress> trustedProxy;
    std::string bytes;
    std::array<char, 256> buffer{};
    // A member because async_write only refers to these bytes, which must last until its handler
    // runs.
    std::string reply;
    // Set as soon as a reply or a close is decided; a read handler that still arrives afterwards
    // then does nothing.
    bool finished = false;
    platform::TaskHandle timeout;
    std::function<void()> onClosed;

    void start(platform::Loop& loop) {
        // One timer covers the whole reading and is not restarted by later reads, so a line that
        // trickles in gains no time.
        timeout = loop.schedule(IdentServer::queryTimeLimit, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
        read();
    }

    void read() {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](const error_code& error,
                                                                                 std::size_t size) {
            // Closing the socket makes a pending read finish with an error, and this keeps that
            // handler from closing a second time.
            if (self->finished) return;
            if (error) return self->close();
            std::string_view incoming(self->buffer.data(), size);
            const std::size_t lineEnd = incoming.find('\n');
            // Whatever follows the first line feed is dropped, so one connection never gets a
            // second answer.
            if (lineEnd != std::string_view::npos) incoming = incoming.substr(0, lineEnd + 1);
            // Checked before appending: 100 bytes held and 40 more coming make 140, over the limit
            // of 128, and the connection closes without a reply.
            if (self->bytes.size() + incoming.size() > IdentQuery::longestLine) return self->close();
            self->bytes += incoming;
            if (lineEnd == std::string_view::npos) return self->read();
            self->answer();
        });
    }

    void answer() {
        auto parsed = IdentQuery::parse(bytes);
        if (std::holds_alternative<IdentQuery::Malformed>(parsed)) return close();
        if (auto* portError = std::get_if<std::string>(&parsed)) {
            reply = *portError;
        } else {
            const auto& query = std::get<IdentQuery>(parsed);
            std::optional<std::string> username;
            // The endpoints can fail to read when the peer has already gone; the user name then
            // stays empty and the reply is NO-USER.
            error_code localError, peerError;
            auto local = socket.local_endpoint(localError);
            auto peer = socket.remote_endpoint(peerError);
            auto table = connections.lock();
            if (table && !localError && !peerError) {
                auto localAddress = identAddressOf(local.address());
                auto peerAddress = identAddressOf(peer.address());
                if (localAddress && peerAddress)
                    username = table->username(query.localPort, query.remotePort, *localAddress, *peerAddress,
                                               trustedProxy);
            }
            reply = query.response(username);
        }
        finished = true;
        // The time limit covers the wait for the query, not the sending of the reply.
        timeout.cancel();
        asio::async_write(socket, asio::buffer(reply),
                          [self = shared_from_this()](const error_code&, std::size_t) { self->shut(); });
    }

    void close() {
        finished = true;
        timeout.cancel();
        shut();
    }

    // May run twice, as when shutdown closes a query whose reply is still being written: the
    // socket is then no longer open and the callback is gone.
    void shut() {
        error_code ignored;
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        // Moved into a local first, because the callback erases this connection from the server's
        // map. The caller's own pointer keeps the object alive meanwhile.
        if (auto closed = std::move(onClosed)) closed();
    }
};

// Accept errors that say nothing about the listener itself: the next accept may succeed.
bool identPassingAcceptError(const error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
           error == asio::error::interrupted || error.value() == ENFILE || error == asio::error::no_buffer_space ||
           error == asio::error::try_again;
}

}  // namespace

struct IdentServer::Impl : std::enable_shared_from_this<IdentServer::Impl> {
    Impl(platform::Loop& loop, std::shared_ptr<IdentConnections> connections)
        : loop(loop), connections(std::move(connections)), acceptor(platform::asioContext(loop)) {}

    platform::Loop& loop;
    std::shared_ptr<IdentConnections> connections;
    tcp::acceptor acceptor;
    std::optional<IdentAddress> trustedProxy;
    // Owns the running queries. The raw pointer serves only as the key by which onClosed removes
    // its entry.
    std::unordered_map<IdentQueryConnection*, std::shared_ptr<IdentQueryConnection>> children;
    bool started = false;
    bool stopped = false;
    // True from a successful listen until closeListener; an accept handler that finds it false
    // stops the chain.
    bool listening = false;
    std::function<void()> onListenerClosed;

    void accept() {
        acceptor.async_accept([weak = weak_from_this()](const error_code& error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || !self->listening) return;
            // A passing error starts the next accept. Any other closes the listener, while queries
            // already accepted run on to their end.
            if (error) {
                if (identPassingAcceptError(error)) return self->accept();
                return self->closeListener();
            }
            self->adopt(std::move(socket));
            self->accept();
        });
    }

    void adopt(tcp::socket socket) {
        // With 128 queries open, the next connection is closed at once without a reply, and
        // accepting goes on.
        if (stopped || children.size() >= IdentServer::mostQueries) {
            error_code ignored;
            socket.close(ignored);
            return;
        }
        auto child = std::make_shared<IdentQueryConnection>(std::move(socket), connections, trustedProxy);
        children.emplace(child.get(), child);
        child->onClosed = [weak = weak_from_this(), key = child.get()] {
            if (auto self = weak.lock()) self->children.erase(key);
        };
        child->start(loop);
    }

    void closeListener() {
        if (!listening) return;
        // Cleared before the callback runs, so a callback that calls shutdown returns at the guard
        // above instead of closing again.
        listening = false;
        error_code ignored;
        acceptor.close(ignored);
        if (auto closed = std::move(onListenerClosed)) closed();
    }
};

IdentServer::IdentServer(platform::Loop& loop, std::shared_ptr<IdentConnections> connections)
    : impl(std::make_shared<Impl>(loop, std::move(connections))) {}

IdentServer::~IdentServer() {
    // Dropped first, so that an owner being destroyed is not called back from here.
    impl->onListenerClosed = nullptr;
    shutdown();
}

Status IdentServer::start(const std::string& host, int port, const std::optional<std::string>& trustedProxy) {
    assert(impl->loop.isOnLoop());
    if (impl->started || impl->stopped) return APIError{409, "The ident listener has already started or stopped."};
    if (trustedProxy) {
        auto proxy = IdentAddress::parse(*trustedProxy);
        if (!proxy || std::ranges::all_of(proxy->bytes, [](std::uint8_t b) { return b == 0; }))
            return APIError{400, "The ident proxy must be a specific literal IP address."};
        impl->trustedProxy = proxy;
    }
    // A refused proxy returns before this, so start may be tried again. A failure further down
    // leaves the flag set, and another start then gives 409.
    impl->started = true;
    error_code error;
    auto address = asio::ip::make_address(host, error);
    if (error) return APIError{400, "The ident listener requires a literal bind IP and a port between 1 and 65535."};
    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    auto& acceptor = impl->acceptor;
    if (error = platform::listenOn(acceptor, endpoint, static_cast<int>(mostQueries)); error) {
        error_code ignored;
        acceptor.close(ignored);
        return APIError{500,
                        "The ident listener could not listen on " + host + " port " + std::to_string(port) + ": " +
                            error.message() + ".",
                        platform::recurrenceOfListenError(error)};
    }
    impl->listening = true;
    impl->accept();
    return {};
}

void IdentServer::shutdown() {
    // Set before anything closes, so that neither start nor adopt lets new work in from here on.
    impl->stopped = true;
    impl->closeListener();
    // Moved out so the loop walks a map nobody else changes, and so each query stays alive while
    // it closes. A second shutdown finds both empty and does nothing.
    auto children = std::move(impl->children);
    impl->children.clear();
    for (auto& [key, child] : children) {
        child->onClosed = nullptr;
        child->close();
    }
}

void IdentServer::setOnListenerClosed(std::function<void()> closed) { impl->onListenerClosed = std::move(closed); }

// Asks the socket itself, so a listener bound to port 0 reports the port the system chose; without
// an open socket the answer is 0.
int IdentServer::port() const {
    error_code error;
    auto endpoint = impl->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

}  // namespace velkin::irc
