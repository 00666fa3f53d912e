#include "core/access/DeviceListener.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/platform/AsioListen.h"

namespace velkin::access {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// How long a closing connection waits for the peer to answer its close_notify.
constexpr auto closeNotifyWait = std::chrono::seconds(1);

// The kernel's queue of connections through their TCP handshake that the loop has not yet
// accepted. The loop accepts between its other work; a queue shorter than what arrives
// meanwhile makes the kernel drop SYNs, a phone's among the flood's, and its system sends
// the next only after 1 s, then 3 s: at 2,000 connections a second 32 overflowed. A queued
// connection holds no descriptor of the process, so the queue takes a fifth of a second of
// 20,000 a second; the kernel caps it at net.core.somaxconn (4,096 by default).
constexpr int acceptQueue = 4096;

std::optional<asio::ip::address_v4> asIPv4(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4();
    if (address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return std::nullopt;
}

// `address` with every bit after the first `keptBytes` bytes cleared, and that prefix's length.
std::string ipv6Prefix(const asio::ip::address_v6& address, std::size_t keptBytes) {
    auto bytes = address.to_bytes();
    std::fill(bytes.begin() + keptBytes, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(keptBytes * 8);
}

std::string sourceOf(const asio::ip::address& address) {
    if (auto v4 = asIPv4(address)) return v4->to_string();
    return ipv6Prefix(address.to_v6(), 8);
}

// What OpenSSL reads a connection from: the first record, which the stream took off the
// socket itself to see it whole before any TLS state was made, then the socket.
struct SocketSource {
    int fd = -1;
    std::string hello;
    std::size_t helloRead = 0;
};

// OpenSSL reads and writes the connection's socket itself, through this method: no buffer
// stands between them, and a write to a peer that went away fails with EPIPE instead of
// raising SIGPIPE. The BIO's data is the connection's `SocketSource`; the socket stays
// asio's to wait on and to close.
int socketBIOWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto* source = static_cast<SocketSource*>(BIO_get_data(bio));
    auto sent = ::send(source->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int socketBIORead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto* source = static_cast<SocketSource*>(BIO_get_data(bio));
    if (source->helloRead < source->hello.size()) {
        auto count = std::min(static_cast<std::size_t>(length), source->hello.size() - source->helloRead);
        std::copy_n(source->hello.data() + source->helloRead, count, data);
        source->helloRead += count;
        if (source->helloRead == source->hello.size()) std::string().swap(source->hello);
        return static_cast<int>(count);
    }
    auto received = ::recv(source->fd, data, static_cast<std::size_t>(length), 0);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    // OpenSSL tells a peer that closed without a close_notify from a broken one by this.
    if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(received);
}

long socketBIOControl(BIO* bio, int command, long, void*) {
    if (command == BIO_CTRL_FLUSH) return 1;
    if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    return 0;
}

const BIO_METHOD* socketBIOMethod() {
    static BIO_METHOD* method = [] {
        auto* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkin device socket");
        BIO_meth_set_write(made, socketBIOWrite);
        BIO_meth_set_read(made, socketBIORead);
        BIO_meth_set_ctrl(made, socketBIOControl);
        return made;
    }();
    return method;
}

struct SSLFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SSLHandle = std::unique_ptr<SSL, SSLFree>;

// A TLS connection's server side on the socket itself, made only once the peer's first
// record (its ClientHello) has arrived whole, so that a waiting place costs its socket
// and a few hundred bytes: no SSL object before then, no buffer while idle. OpenSSL
// releases its record buffers between records; replies are written from the caller's
// bytes and read into one buffer the whole loop shares.
SSLHandle serverSSL(ssl::context& context, SocketSource& source) {
    SSLHandle made(SSL_new(context.native_handle()));
    if (!made) return made;
    BIO* bio = BIO_new(socketBIOMethod());
    if (!bio) return nullptr;
    BIO_set_data(bio, &source);
    BIO_set_init(bio, 1);
    SSL_set_bio(made.get(), bio, bio);
    SSL_set_mode(made.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(made.get());
    return made;
}

// The largest TLS record a ClientHello may arrive in (RFC 8446, 5.1).
constexpr std::size_t largestHelloRecord = 5 + 16384;
constexpr std::size_t recordHeader = 5;

// How many more bytes of the first record to take off the socket: none once it is whole, or
// once what arrived is no handshake record (or too long for one), which OpenSSL refuses.
std::size_t helloMissing(const std::string& hello) {
    constexpr char handshakeRecord = 0x16;
    if (hello.size() < recordHeader) return recordHeader - hello.size();
    if (hello[0] != handshakeRecord) return 0;
    auto length = recordHeader + ((std::size_t{static_cast<unsigned char>(hello[3])} << 8) | static_cast<unsigned char>(hello[4]));
    if (length > largestHelloRecord) return 0;
    return length > hello.size() ? length - hello.size() : 0;
}

// Whether a failed OpenSSL call means the peer can no longer take a close_notify: it reset
// the connection or its end is otherwise broken. A peer that closed in order (with or
// without its own close_notify) may still read ours.
bool peerBroken(int code) {
    if (code == SSL_ERROR_ZERO_RETURN) return false;
    if (code == SSL_ERROR_SYSCALL) return true;
    return ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// One buffer for every connection's decrypted bytes: a read's bytes are handed on before
// the loop turns, so no two connections ever need it at once.
std::span<char> sharedReadBuffer() {
    static thread_local std::array<char, 16 * 1024> buffer;
    return buffer;
}

class TLSDeviceStream final : public DeviceStream {
public:
    TLSDeviceStream(platform::Loop& loop, tcp::socket socket, std::shared_ptr<ssl::context> context,
                    std::shared_ptr<ClosingConnections> closing)
        : inner(std::make_shared<Inner>(loop, std::move(socket), std::move(context), std::move(closing))) {
        boost::system::error_code error;
        inner->socket.native_non_blocking(true, error);
        auto peer = inner->socket.remote_endpoint(error);
        if (error) return;
        peerSource = sourceOf(peer.address());
    }
    ~TLSDeviceStream() override { close(); }

    void setOnClose(std::function<void()> hook) override { onClose = std::move(hook); }
    const std::string& source() const override { return peerSource; }

    void read(std::function<void(std::string_view)> done) override {
        // Never from inside the caller: the bytes may be there already.
        inner->loop.execute([inner = inner, done = std::move(done)]() mutable {
            if (inner->closed) return done({});
            if (!inner->ssl) return awaitHello(inner, std::move(done));
            if (!inner->handshaken) return handshake(inner, std::move(done));
            readSome(inner, std::move(done));
        });
    }

    void write(std::string bytes, std::function<void(bool)> done) override {
        inner->pending = std::move(bytes);
        inner->written = 0;
        inner->writing = true;
        inner->loop.execute([inner = inner, done = std::move(done)]() mutable { writeSome(inner, std::move(done)); });
    }

    void close() override {
        if (inner->closed) return;
        inner->closed = true;
        if (onClose) std::exchange(onClose, nullptr)();
        // A close_notify may not be written beside a reply still being written (a peer that
        // stopped reading): that reply is abandoned and the socket closed at once. Nor is it
        // any use to a peer that reset the connection or whose write failed: its descriptor
        // goes at once, not after the wait below, so a stream of such peers holds none.
        if (!inner->handshaken || inner->writing || inner->broken) return inner->closeSocket();
        // The peer learns the reply is complete from the close_notify; a peer that never
        // answers it does not hold the socket for long, nor, when many wait, its place.
        std::weak_ptr<Inner> weak = inner;
        auto closeNow = [weak] {
            if (auto open = weak.lock()) open->closeSocket();
        };
        inner->closingTicket = inner->closing->enter(closeNow);
        inner->closeWait = inner->loop.schedule(closeNotifyWait, closeNow);
        shutdown(inner);
    }

private:
    struct Inner {
        Inner(platform::Loop& loop, tcp::socket socket, std::shared_ptr<ssl::context> context,
              std::shared_ptr<ClosingConnections> closing)
            : loop(loop), closing(std::move(closing)), socket(std::move(socket)), context(std::move(context)) {}
        ~Inner() { leaveClosing(); }
        // The peer reset the connection or a write to it failed. Closed already and waiting
        // for the peer's close_notify (a reply went out, then the peer reset), the wait ends.
        void peerFailed() {
            broken = true;
            if (closed) closeSocket();
        }
        void leaveClosing() {
            if (closingTicket) closing->leave(*std::exchange(closingTicket, std::nullopt));
        }
        void closeSocket() {
            boost::system::error_code ignored;
            leaveClosing();
            closeWait.cancel();
            // OpenSSL knows the descriptor by number: once it is closed, the number may be
            // another connection's, so nothing reaches OpenSSL's socket again.
            ended = true;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
        int fd() { return socket.native_handle(); }

        platform::Loop& loop;
        std::shared_ptr<ClosingConnections> closing;
        tcp::socket socket;
        std::shared_ptr<ssl::context> context;
        // Before `ssl`, which reads from it, so that it outlives it.
        SocketSource source;
        SSLHandle ssl;
        platform::TaskHandle closeWait;
        // Its place among the connections waiting for their peers' close_notify.
        std::optional<ClosingConnections::Ticket> closingTicket;
        std::string pending;
        std::size_t written = 0;
        bool handshaken = false;
        bool writing = false;
        // The peer reset the connection, or a read or write on it failed.
        bool broken = false;
        bool closed = false;
        bool ended = false;
    };
    using Step = std::function<void()>;

    // Runs `step` once the socket may be read or written (or has failed), or was closed.
    static void waitFor(const std::shared_ptr<Inner>& inner, tcp::socket::wait_type what, Step step) {
        inner->socket.async_wait(what, [step = std::move(step)](const boost::system::error_code&) { step(); });
    }

    // Continues an OpenSSL call that could not finish: waits for what it asked for, or
    // reports a failure (true: the call failed). Every call starts from an empty error
    // queue: the loop's other TLS users share it, and a stale entry reads as a failure.
    static bool retryLater(const std::shared_ptr<Inner>& inner, int result, Step step) {
        switch (SSL_get_error(inner->ssl.get(), result)) {
        case SSL_ERROR_WANT_READ:
            // OpenSSL keeps a record's worth of buffer for the read it could not finish;
            // while the peer is silent nothing is in it, and a waiting place keeps none.
            SSL_free_buffers(inner->ssl.get());
            waitFor(inner, tcp::socket::wait_read, std::move(step));
            return false;
        case SSL_ERROR_WANT_WRITE: waitFor(inner, tcp::socket::wait_write, std::move(step)); return false;
        default: return true;
        }
    }

    static void failed(const std::shared_ptr<Inner>& inner, int result) {
        auto code = SSL_get_error(inner->ssl.get(), result);
        if (peerBroken(code)) inner->peerFailed();
        ERR_clear_error();
    }

    // Takes the first record off the socket as it arrives, and makes the TLS state only once
    // it is whole: a connection that sends nothing, or a record's first bytes and no more,
    // holds its socket and those bytes. A peer that ends its side before the record is
    // whole is OpenSSL's to refuse.
    static void awaitHello(const std::shared_ptr<Inner>& inner, std::function<void(std::string_view)> done) {
        if (inner->closed || inner->ended) return done({});
        auto& hello = inner->source.hello;
        for (std::size_t missing; (missing = helloMissing(hello)) > 0;) {
            std::array<char, 512> chunk;
            auto received = ::recv(inner->fd(), chunk.data(), std::min(missing, chunk.size()), MSG_DONTWAIT);
            // A peer gone before its first byte needs no TLS state even to be refused.
            if (received == 0 && hello.empty()) return done({});
            if (received == 0) break;
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return waitFor(inner, tcp::socket::wait_read,
                               [inner, done = std::move(done)]() mutable { awaitHello(inner, std::move(done)); });
            if (received < 0) {
                inner->peerFailed();
                return done({});
            }
            hello.append(chunk.data(), static_cast<std::size_t>(received));
        }
        inner->source.fd = inner->fd();
        inner->ssl = serverSSL(*inner->context, inner->source);
        if (!inner->ssl) return done({});
        handshake(inner, std::move(done));
    }

    static void handshake(const std::shared_ptr<Inner>& inner, std::function<void(std::string_view)> done) {
        if (inner->closed || inner->ended) return done({});
        ERR_clear_error();
        auto result = SSL_do_handshake(inner->ssl.get());
        if (result == 1) {
            inner->handshaken = true;
            return readSome(inner, std::move(done));
        }
        auto again = [inner, done]() mutable { handshake(inner, std::move(done)); };
        if (!retryLater(inner, result, std::move(again))) return;
        failed(inner, result);
        done({});
    }

    static void readSome(const std::shared_ptr<Inner>& inner, std::function<void(std::string_view)> done) {
        if (inner->closed || inner->ended) return done({});
        auto buffer = sharedReadBuffer();
        ERR_clear_error();
        auto result = SSL_read(inner->ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (result > 0) return done(std::string_view(buffer.data(), static_cast<std::size_t>(result)));
        auto again = [inner, done]() mutable { readSome(inner, std::move(done)); };
        if (!retryLater(inner, result, std::move(again))) return;
        failed(inner, result);
        done({});
    }

    static void writeSome(const std::shared_ptr<Inner>& inner, std::function<void(bool)> done) {
        auto finish = [&](bool written) {
            inner->writing = false;
            // The reply's bytes are not kept while the connection waits on.
            std::string().swap(inner->pending);
            done(written);
        };
        if (inner->ended || !inner->ssl) return finish(false);
        while (inner->written < inner->pending.size()) {
            auto left = std::min<std::size_t>(inner->pending.size() - inner->written, 1 << 30);
            ERR_clear_error();
            auto result = SSL_write(inner->ssl.get(), inner->pending.data() + inner->written, static_cast<int>(left));
            if (result > 0) {
                inner->written += static_cast<std::size_t>(result);
                continue;
            }
            auto again = [inner, done]() mutable { writeSome(inner, std::move(done)); };
            if (!retryLater(inner, result, std::move(again))) return;
            ERR_clear_error();
            inner->peerFailed();
            return finish(false);
        }
        finish(true);
    }

    // Sends the close_notify and waits for the peer's; the socket closes when it comes,
    // when anything else does, or at the wait's end.
    static void shutdown(const std::shared_ptr<Inner>& inner) {
        if (inner->ended) return;
        ERR_clear_error();
        auto result = SSL_shutdown(inner->ssl.get());
        if (result == 0) result = SSL_shutdown(inner->ssl.get());
        if (result == 1) return inner->closeSocket();
        if (!retryLater(inner, result, [inner] { shutdown(inner); })) return;
        ERR_clear_error();
        inner->closeSocket();
    }

    std::shared_ptr<Inner> inner;
    std::function<void()> onClose;
    std::string peerSource;
};

APIError deviceListenError(const std::string& address, std::uint16_t port, const boost::system::error_code& error) {
    return APIError{500, "Could not listen on " + address + ":" + std::to_string(port) + ": " + error.message() + ".",
                    platform::recurrenceOfListenError(error)};
}

// Failures that concern one connection attempt, not the listening socket.
bool transientAcceptError(const boost::system::error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == asio::error::interrupted || error == asio::error::try_again ||
           error == asio::error::connection_reset;
}

}  // namespace

std::string deviceSource(std::string_view address) {
    boost::system::error_code error;
    auto parsed = asio::ip::make_address(address, error);
    if (error) return {};
    return sourceOf(parsed);
}

struct DeviceListener::State {
    State(platform::Loop& loop, std::shared_ptr<ssl::context> context, std::shared_ptr<ClosingConnections> closing,
          Accept accept)
        : loop(loop), context(std::move(context)), closing(std::move(closing)), accept(std::move(accept)),
          listener(
              loop, [this](tcp::socket socket) { serve(std::move(socket)); },
              [this](const boost::system::error_code& error) { return retries(error); }) {}

    void serve(tcp::socket socket) {
        // A reply and the close_notify after it go out at once, not behind an ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        accept(std::make_unique<TLSDeviceStream>(loop, std::move(socket), context, closing));
    }

    bool retries(const boost::system::error_code& error) {
        if (transientAcceptError(error)) return true;
        listener.close();
        if (onClose) std::exchange(onClose, nullptr)();
        return false;
    }

    platform::Loop& loop;
    std::shared_ptr<ssl::context> context;
    std::shared_ptr<ClosingConnections> closing;
    Accept accept;
    std::function<void()> onClose;
    // Last, so closed first: its callbacks use the members above.
    platform::TCPListener listener;
};

Result<DeviceListener> DeviceListener::bind(platform::Loop& loop, const std::string& address, std::uint16_t port,
                                            std::shared_ptr<ssl::context> context,
                                            std::shared_ptr<ClosingConnections> closing, Accept accept) {
    assert(loop.isOnLoop());
    auto state = std::make_shared<State>(loop, std::move(context), std::move(closing), std::move(accept));
    if (auto error = state->listener.listen(address, port, acceptQueue)) return deviceListenError(address, port, error);
    return DeviceListener(std::move(state));
}

DeviceListener::DeviceListener(std::shared_ptr<State> state) : state(std::move(state)) {}
DeviceListener::DeviceListener(DeviceListener&&) noexcept = default;
DeviceListener::~DeviceListener() {
    if (state) state->listener.close();
}

std::uint16_t DeviceListener::port() const { return state->listener.port(); }

void DeviceListener::close() {
    if (state) state->listener.close();
}

void DeviceListener::setOnClose(std::function<void()> hook) { state->onClose = std::move(hook); }

}  // namespace velkin::access
