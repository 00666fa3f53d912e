#include "core/irc/IRCTransport.h"

#include <array>
#include <deque>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/irc/IRCLineDecoder.h"
#include "core/platform/AsioLoop.h"
#include "core/platform/TLSClientContextImpl.h"

namespace velkin::irc {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

bool isAddressLiteral(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

namespace {

const std::string connectionClosed = "The IRC connection closed.";
const std::string connectTimedOut = "Connecting to the IRC server timed out.";
// Lines a server makes us answer (PONG above all) wait here while it does not read them;
// past this much, reading stops until they drain, so a server cannot grow the queue at will.
constexpr std::size_t readPauseBytes = 256 * 1024;

APIError platformError(const error_code& error) {
    std::string text = error.message();
    if (text.empty()) text = "The IRC connection failed.";
    return APIError{503, std::move(text)};
}

bool isEndOfStream(const error_code& error) {
    return error == asio::error::eof || error == ssl::error::stream_truncated;
}

// The socket and its state; shared with the handlers Asio still holds after the owner let go.
struct SocketConnection : std::enable_shared_from_this<SocketConnection> {
    using Endpoint = IRCTransport::Endpoint;
    using Events = IRCTransport::Events;

    SocketConnection(platform::Loop& loop, std::shared_ptr<TLSClientContext> tlsContext, Endpoint endpoint, Events events)
        : loop(loop),
          tlsContext(std::move(tlsContext)),
          endpoint(std::move(endpoint)),
          events(std::move(events)),
          resolver(platform::asioContext(loop)),
          socket(platform::asioContext(loop)) {}

    struct PendingWrite {
        std::string bytes;
        platform::Promise<void> promise;
    };

    platform::Loop& loop;
    std::shared_ptr<TLSClientContext> tlsContext;
    Endpoint endpoint;
    Events events;
    tcp::resolver resolver;
    tcp::socket socket;
    std::optional<ssl::stream<tcp::socket&>> tls;
    IRCLineDecoder decoder;
    // The rest of a line's handling, which goes before the decoder's next line.
    IRCTransport::LineRest lineRest;
    std::array<char, 16384> readBuffer{};
    std::deque<PendingWrite> writes;
    std::size_t queuedBytes = 0;
    bool writing = false;
    bool readPaused = false;
    bool connected = false;
    bool finished = false;  // the socket is closed (or the connection failed)
    bool detached = false;  // the owner wants no more events
    bool closingAfterWrites = false;
    platform::TaskHandle deadline;

    void start(platform::Duration connectTimeout) {
        deadline = loop.schedule(connectTimeout, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->fail(APIError{503, connectTimedOut});
        });
        resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                               [self = shared_from_this()](const error_code& error, tcp::resolver::results_type results) {
                                   if (self->finished) return;
                                   if (error) return self->fail(platformError(error));
                                   self->connectTo(results);
                               });
    }

    void connectTo(const tcp::resolver::results_type& results) {
        asio::async_connect(socket, results, [self = shared_from_this()](const error_code& error, const tcp::endpoint&) {
            if (self->finished) return;
            if (error) return self->fail(platformError(error));
            error_code ignored;
            self->socket.set_option(asio::socket_base::keep_alive(true), ignored);
            self->reportEndpoints();
            if (self->finished) return;
            if (self->endpoint.tls)
                self->handshake();
            else
                self->established();
        });
    }

    void reportEndpoints() {
        if (detached || !events.tcpConnected) return;
        error_code localError, remoteError;
        auto local = socket.local_endpoint(localError);
        auto remote = socket.remote_endpoint(remoteError);
        if (localError || remoteError) return;
        auto bytesOf = [](const asio::ip::address& address) {
            std::vector<std::uint8_t> bytes;
            if (address.is_v4()) {
                auto v4 = address.to_v4().to_bytes();
                bytes.assign(v4.begin(), v4.end());
            } else {
                auto v6 = address.to_v6().to_bytes();
                bytes.assign(v6.begin(), v6.end());
            }
            return bytes;
        };
        auto scopeOf = [](const asio::ip::address& address) {
            return address.is_v6() ? static_cast<std::uint32_t>(address.to_v6().scope_id()) : 0u;
        };
        auto localAddress = IdentAddress::make(bytesOf(local.address()), scopeOf(local.address()));
        auto remoteAddress = IdentAddress::make(bytesOf(remote.address()), scopeOf(remote.address()));
        if (!localAddress || !remoteAddress) return;
        events.tcpConnected(*localAddress, local.port(), *remoteAddress, remote.port());
    }

    void handshake() {
        if (!tlsContext) return fail(APIError{503, "The TLS connection could not be set up."});
        tls.emplace(socket, tlsContext->impl().context);
        SSL* handle = tls->native_handle();
        const bool literal = isAddressLiteral(endpoint.host);
        // Without checking that the certificate names the host, any certificate from a
        // trusted authority would pass, and the server password, SASL secrets and channel
        // keys would go to whoever holds one. An address literal is checked as an address
        // and gets no server name, which must be a host name.
        bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), endpoint.host.c_str()) == 1
                             : SSL_set1_host(handle, endpoint.host.c_str()) == 1 &&
                                   SSL_set_tlsext_host_name(handle, endpoint.host.c_str()) == 1;
        if (!named) return fail(APIError{503, "The TLS connection could not be set up."});
        tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const error_code& error) {
            if (self->finished) return;
            if (error) return self->fail(platformError(error));
            self->established();
        });
    }

    void established() {
        connected = true;
        deadline.cancel();
        if (!detached && events.connected) events.connected();
        if (finished) return;
        read();
    }

    template <class Handler>
    void readSome(Handler handler) {
        if (tls)
            tls->async_read_some(asio::buffer(readBuffer), std::move(handler));
        else
            socket.async_read_some(asio::buffer(readBuffer), std::move(handler));
    }

    void read() {
        readSome([self = shared_from_this()](const error_code& error, std::size_t size) {
            if (self->finished) return;
            if (error) return self->fail(isEndOfStream(error) ? APIError{503, connectionClosed} : platformError(error));
            self->decoder.append(std::string_view(self->readBuffer.data(), size));
            self->deliverRead();
        });
    }

    // Hands the decoded lines to the owner's group, which may deliver them on a later turn
    // together with other connections' lines; reading goes on once they are all delivered.
    void deliverRead() {
        auto deliver = [self = shared_from_this()] { return self->deliverTurn(); };
        if (!detached && events.lineGroup) {
            // A copy: the owner may drop this transport's events while the lines are delivered.
            auto group = events.lineGroup;
            group(std::move(deliver));
        } else {
            (void)deliver();
        }
    }

    // One turn's share of the decoded lines; the rest follow on later turns, in order, before
    // the next read. Gives the number of lines delivered.
    std::size_t deliverTurn() {
        if (finished) return 0;
        std::size_t count = 0;
        auto outcome = deliverLines(IRCTransport::linesPerTurn, count);
        if (outcome == Delivery::ended) return count;
        if (outcome == Delivery::more) {
            loop.execute([self = shared_from_this()] {
                if (!self->finished) self->deliverRead();
            });
            return count;
        }
        if (queuedBytes >= readPauseBytes) {
            readPaused = true;
            return count;
        }
        read();
        return count;
    }
    void resumeReading() {
        if (!readPaused || finished || queuedBytes >= readPauseBytes) return;
        readPaused = false;
        read();
    }

    enum class Delivery { ended, drained, more };

    // Delivers at most `limit` lines, fewer once the turn's budget is spent: `ended` when the
    // connection ended meanwhile, `drained` when no whole line is left, `more` when the limit
    // or the budget was reached first.
    Delivery deliverLines(std::size_t limit, std::size_t& count) {
        const auto started = loop.now();
        // An owner that let go (a close after writes keeps the socket open for a while) may be
        // gone with whatever its rest refers to.
        if (detached) lineRest = nullptr;
        if (lineRest && !finished) {
            // A line's rest costs its turn like a line; the rest of the turn goes to the lines
            // behind it once it is done.
            ++count;
            auto rest = std::move(lineRest);
            lineRest = nullptr;
            if (!rest()) {
                if (!finished && !detached) lineRest = std::move(rest);
                return finished ? Delivery::ended : Delivery::more;
            }
        }
        while (!finished) {
            if (count >= limit || (count > 0 && loop.now() - started >= IRCTransport::turnBudget)) return Delivery::more;
            auto next = decoder.next();
            if (!next) {
                fail(next.error());
                return Delivery::ended;
            }
            if (!*next) return Delivery::drained;
            ++count;
            // The owner may close or drop the transport inside the event; the delivery's
            // `self` keeps this object alive, and `finished` stops the loop.
            if (detached || !events.line) continue;
            if (auto rest = events.line(std::move(**next)); rest && !finished && !detached) {
                lineRest = std::move(rest);
                return Delivery::more;
            }
        }
        return Delivery::ended;
    }

    platform::Future<void> write(std::string line) {
        auto [promise, future] = platform::makePromise<void>(loop);
        if (!connected || finished || detached) {
            promise.fail(APIError{503, connectionClosed});
            return std::move(future);
        }
        std::string bytes;
        bytes.reserve(line.size() + 2);
        bytes += line;
        bytes += "\r\n";
        queuedBytes += bytes.size();
        writes.push_back(PendingWrite{std::move(bytes), std::move(promise)});
        writeNext();
        return std::move(future);
    }

    template <class Handler>
    void writeAll(const std::string& bytes, Handler handler) {
        if (tls)
            asio::async_write(*tls, asio::buffer(bytes), std::move(handler));
        else
            asio::async_write(socket, asio::buffer(bytes), std::move(handler));
    }

    // Asio allows one write in flight per stream; later lines wait their turn.
    void writeNext() {
        if (writing || writes.empty() || finished) return;
        writing = true;
        writeAll(writes.front().bytes, [self = shared_from_this()](const error_code& error, std::size_t) {
            self->writing = false;
            if (self->writes.empty()) return;
            auto done = std::move(self->writes.front());
            self->writes.pop_front();
            self->queuedBytes -= done.bytes.size();
            if (error || self->finished) {
                done.promise.fail(self->finished && !error ? APIError{503, connectionClosed} : platformError(error));
                if (!self->finished) self->fail(platformError(error));
                return;
            }
            done.promise.resolve();
            // Reading must go on while closing too: the end of the stream closes the socket.
            self->resumeReading();
            if (self->closingAfterWrites && self->writes.empty()) return self->finishSending();
            self->writeNext();
        });
    }

    void fail(APIError error) {
        if (finished) return;
        shut();
        if (!detached && events.failed) events.failed(std::move(error));
    }

    void shut() {
        if (finished) return;
        finished = true;
        deadline.cancel();
        resolver.cancel();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        for (auto& pending : writes) pending.promise.fail(APIError{503, connectionClosed});
        // The write in flight still points into its buffer until Asio hands it back.
        writes.erase(writing && !writes.empty() ? writes.begin() + 1 : writes.begin(), writes.end());
        queuedBytes = writes.empty() ? 0 : writes.front().bytes.size();
    }

    void closeAfterWrites(platform::Duration limit) {
        detached = true;
        if (finished) return;
        if (!connected) return shut();
        closingAfterWrites = true;
        deadline = loop.schedule(limit, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->shut();
        });
        if (writes.empty() && !writing) finishSending();
    }

    // Closing a socket with unread input makes the kernel send a reset, and a server that
    // sees the reset first drops the QUIT still in its buffer. So the goodbye ends with a
    // FIN, and the socket closes once the server closes its side (the read loop, still
    // running, meets the end of the stream) or the deadline passes.
    void finishSending() {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
};

class SocketTransport final : public IRCTransport {
public:
    explicit SocketTransport(std::shared_ptr<SocketConnection> state) : state(std::move(state)) {}
    ~SocketTransport() override {
        if (!state->closingAfterWrites) close();
    }

    platform::Future<void> write(std::string line) override { return state->write(std::move(line)); }

    void close() override {
        state->detached = true;
        state->shut();
    }

    void closeAfterWrites(platform::Duration deadline) override { state->closeAfterWrites(deadline); }

private:
    std::shared_ptr<SocketConnection> state;
};

}  // namespace

std::unique_ptr<IRCTransport> IRCTransport::open(platform::Loop& loop, std::shared_ptr<TLSClientContext> tls,
                                                 Endpoint endpoint, platform::Duration connectTimeout, Events events) {
    auto connection = std::make_shared<SocketConnection>(loop, std::move(tls), std::move(endpoint), std::move(events));
    connection->start(connectTimeout);
    return std::make_unique<SocketTransport>(std::move(connection));
}

}  // namespace velkin::irc
