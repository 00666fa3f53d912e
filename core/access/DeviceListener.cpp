#include "core/access/DeviceListener.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioListen.h"

namespace velkin::access {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// How long a closing connection waits for the peer to answer its close_notify.
constexpr auto closeNotifyWait = std::chrono::seconds(1);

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

// Whether a failed read means the peer can no longer take a close_notify: it reset the
// connection or its end is otherwise broken. A peer that closed in order (with or without
// its own close_notify) may still read ours.
bool peerBroken(const boost::system::error_code& error) {
    return error != asio::error::eof && error != ssl::error::stream_truncated && error != asio::error::operation_aborted;
}

class TLSDeviceStream final : public DeviceStream {
public:
    TLSDeviceStream(platform::Loop& loop, tcp::socket socket, ssl::context& context,
                    std::shared_ptr<ClosingConnections> closing)
        : inner(std::make_shared<Inner>(loop, std::move(socket), context, std::move(closing))) {
        boost::system::error_code error;
        auto peer = inner->stream.lowest_layer().remote_endpoint(error);
        if (error) return;
        peerSource = sourceOf(peer.address());
    }
    ~TLSDeviceStream() override { close(); }

    void setOnClose(std::function<void()> hook) override { onClose = std::move(hook); }
    const std::string& source() const override { return peerSource; }

    void read(std::function<void(std::string_view)> done) override {
        if (inner->handshaken) return readSome(inner, std::move(done));
        inner->stream.async_handshake(ssl::stream_base::server,
                                      [inner = inner, done = std::move(done)](const boost::system::error_code& error) mutable {
                                          if (error || inner->closed) return done({});
                                          inner->handshaken = true;
                                          readSome(inner, std::move(done));
                                      });
    }

    void write(std::string bytes, std::function<void(bool)> done) override {
        inner->pending = std::move(bytes);
        inner->writing = true;
        asio::async_write(inner->stream, asio::buffer(inner->pending),
                          [inner = inner, done = std::move(done)](const boost::system::error_code& error, std::size_t) {
                              inner->writing = false;
                              if (error) inner->peerFailed();
                              done(!error);
                          });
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
        inner->stream.async_shutdown([inner = inner](const boost::system::error_code&) { inner->closeSocket(); });
    }

private:
    struct Inner {
        Inner(platform::Loop& loop, tcp::socket socket, ssl::context& context,
              std::shared_ptr<ClosingConnections> closing)
            : loop(loop), closing(std::move(closing)), stream(std::move(socket), context) {}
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
            stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
            stream.lowest_layer().close(ignored);
        }
        platform::Loop& loop;
        std::shared_ptr<ClosingConnections> closing;
        ssl::stream<tcp::socket> stream;
        platform::TaskHandle closeWait;
        // Its place among the connections waiting for their peers' close_notify.
        std::optional<ClosingConnections::Ticket> closingTicket;
        // Not zeroed: only the bytes a read has filled are looked at.
        std::array<char, 16 * 1024> buffer;
        std::string pending;
        bool handshaken = false;
        bool writing = false;
        // The peer reset the connection, or a read or write on it failed.
        bool broken = false;
        bool closed = false;
    };

    static void readSome(const std::shared_ptr<Inner>& inner, std::function<void(std::string_view)> done) {
        inner->stream.async_read_some(
            asio::buffer(inner->buffer),
            [inner, done = std::move(done)](const boost::system::error_code& error, std::size_t count) {
                if (error && peerBroken(error)) inner->peerFailed();
                if (error || count == 0) return done({});
                done(std::string_view(inner->buffer.data(), count));
            });
    }

    std::shared_ptr<Inner> inner;
    std::function<void()> onClose;
    std::string peerSource;
};

APIError deviceListenError(const std::string& address, std::uint16_t port, const boost::system::error_code& error) {
    return APIError{500, "Could not listen on " + address + ":" + std::to_string(port) + ": " + error.message() + "."};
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
        accept(std::make_unique<TLSDeviceStream>(loop, std::move(socket), *context, closing));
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
    if (auto error = state->listener.listen(address, port, 32)) return deviceListenError(address, port, error);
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
