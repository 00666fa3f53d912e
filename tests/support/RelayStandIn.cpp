/*
 * Plays a relay over two listeners on one event loop: TLS connections for the bridge and plain
 * ones for devices. A device is parked under a fresh id and announced to the publisher; an ATTACH
 * line naming that id takes the device out and joins both sockets with two pipes, one per
 * direction. The first line of a TLS connection decides whether it publishes, attaches or is
 * refused. The handlers that need the shared state hold it weakly and do nothing once it is gone,
 * while the pipes keep themselves alive.
 */
#include "support/RelayStandIn.h"

#include <array>
#include <deque>
#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioLoop.h"
#include "support/HTTPSStandIn.h"

namespace velkin::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using RelayTLS = ssl::stream<tcp::socket>;

namespace {

// Copies one direction of a splice; two of them, with the ends swapped, make a connection that
// runs both ways. The pending handler holds the pipe, so it lives until a read or write fails.
template <class From, class To>
struct StandInPipe : std::enable_shared_from_this<StandInPipe<From, To>> {
    StandInPipe(std::shared_ptr<From> from, std::shared_ptr<To> to, std::function<void()> end)
        : from(std::move(from)), to(std::move(to)), end(std::move(end)) {}
    void pump() {
        // The next read starts only after the write is done, so one buffer is enough and the bytes
        // keep their order.
        from->async_read_some(asio::buffer(buffer), [self = this->shared_from_this()](error_code error, std::size_t n) {
            if (error) return self->end();
            asio::async_write(*self->to, asio::buffer(self->buffer.data(), n), [self](error_code error, std::size_t) {
                if (error) return self->end();
                self->pump();
            });
        });
    }
    std::shared_ptr<From> from;
    std::shared_ptr<To> to;
    std::function<void()> end;
    std::array<char, 16384> buffer{};
};

// The key and certificate of the test authority sit beside its certificate file.
std::string authoritySibling(const std::string& name) {
    // A certificate file at tls/ca.pem and the name key.pem give tls/key.pem. Without a slash,
    // npos + 1 is 0 and the bare name is left.
    auto ca = HTTPSStandIn::authorityFile();
    return ca.substr(0, ca.rfind('/') + 1) + name;
}

}  // namespace

struct RelayStandIn::Impl : std::enable_shared_from_this<RelayStandIn::Impl> {
    Impl(platform::Loop& loop, std::string namespaceId, std::string token, const std::string& address,
         std::uint16_t port)
        : io(platform::asioContext(loop)), namespaceId(std::move(namespaceId)), token(std::move(token)),
          relay(io, tcp::endpoint(asio::ip::make_address(address), port)),
          devices(io, tcp::endpoint(asio::ip::make_address(address), 0)) {
        context.use_certificate_chain_file(authoritySibling("cert.pem"));
        context.use_private_key_file(authoritySibling("key.pem"), ssl::context::pem);
    }

    void acceptRelay() {
        relay.async_accept([weak = weak_from_this()](error_code error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || error) return;
            auto stream = std::make_shared<RelayTLS>(std::move(socket), self->context);
            stream->async_handshake(ssl::stream_base::server, [weak, stream](error_code error) {
                auto self = weak.lock();
                if (self && !error) self->readFirstLine(stream);
            });
            self->acceptRelay();
        });
    }

    void readFirstLine(std::shared_ptr<RelayTLS> stream) {
        // At most 512 bytes are buffered: a first line that does not end within them fails the
        // read, and the connection is dropped with its last handler.
        auto input = std::make_shared<asio::streambuf>(512);
        asio::async_read_until(*stream, *input, '\n', [weak = weak_from_this(), stream, input](error_code error, std::size_t n) {
            auto self = weak.lock();
            if (!self || error) return;
            std::string line(asio::buffers_begin(input->data()), asio::buffers_begin(input->data()) + (n - 1));
            input->consume(n);
            if (line == "PUBLISH " + self->namespaceId + " " + self->token) {
                // A later publisher takes the place of an earlier one.
                self->publisher = stream;
                auto ok = std::make_shared<std::string>("OK\n");
                asio::async_write(*stream, asio::buffer(*ok), [ok](error_code, std::size_t) {});
                // Drain whatever the publisher sends (PONG); its end ends the publication.
                self->drain(stream, input);
                // Devices may have connected while nobody was publishing; their announcements were
                // skipped then and are made now.
                for (auto& [id, device] : self->waiting) self->announce(id);
                return;
            }
            auto prefix = "ATTACH " + self->namespaceId + " ";
            auto suffix = " " + self->token;
            if (line.starts_with(prefix) && line.ends_with(suffix)) {
                // For namespace n1 and token t, "ATTACH n1 device-2 t" has a prefix of 10
                // characters and a suffix of 2, which leaves device-2.
                auto id = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
                auto found = self->waiting.find(id);
                if (found == self->waiting.end()) return;
                auto device = found->second;
                // Taken out before the splice, so an id attaches once; a second ATTACH for it
                // finds nothing and its connection is dropped.
                self->waiting.erase(found);
                // Closing both sockets also fails the other pipe's pending operation, so each pipe
                // may call this in its turn.
                auto end = [stream, device] {
                    error_code ignored;
                    stream->lowest_layer().close(ignored);
                    device->close(ignored);
                };
                // Bytes the bridge sent after its line belong to the device.
                if (input->size() > 0) {
                    auto early = std::make_shared<std::string>(asio::buffers_begin(input->data()),
                                                               asio::buffers_end(input->data()));
                    asio::async_write(*device, asio::buffer(*early), [early](error_code, std::size_t) {});
                }
                std::make_shared<StandInPipe<RelayTLS, tcp::socket>>(stream, device, end)->pump();
                std::make_shared<StandInPipe<tcp::socket, RelayTLS>>(device, stream, end)->pump();
                return;
            }
            // Other first lines end here, a PUBLISH or ATTACH with a wrong token among them, and
            // count as refused.
            ++self->refused;
            auto refusal = std::make_shared<std::string>("ERROR This namespace is not yours.\n");
            asio::async_write(*stream, asio::buffer(*refusal), [stream, refusal](error_code, std::size_t) {
                error_code ignored;
                stream->lowest_layer().close(ignored);
            });
        });
    }

    void drain(std::shared_ptr<RelayTLS> stream, std::shared_ptr<asio::streambuf> input) {
        asio::async_read_until(*stream, *input, '\n', [weak = weak_from_this(), stream, input](error_code error, std::size_t n) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                // By the time an old connection ends, a new publisher may have taken over, and
                // that one must stay.
                if (self->publisher == stream) self->publisher.reset();
                return;
            }
            input->consume(n);
            self->drain(stream, input);
        });
    }

    void announce(const std::string& id) {
        if (!publisher) return;
        auto line = std::make_shared<std::string>("ATTACH " + id + "\n");
        asio::async_write(*publisher, asio::buffer(*line), [line](error_code, std::size_t) {});
    }

    void acceptDevices() {
        devices.async_accept([weak = weak_from_this()](error_code error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || error) return;
            auto id = "device-" + std::to_string(++self->nextId);
            // Parked before it is announced, so that the ATTACH that answers can find it. Without
            // a publisher it waits for the next PUBLISH.
            self->waiting[id] = std::make_shared<tcp::socket>(std::move(socket));
            self->announce(id);
            self->acceptDevices();
        });
    }

    // Borrowed from the loop, which must outlive this object.
    asio::io_context& io;
    std::string namespaceId, token;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor relay, devices;
    std::shared_ptr<RelayTLS> publisher;
    std::map<std::string, std::shared_ptr<tcp::socket>> waiting;
    int nextId = 0;
    int refused = 0;
};

RelayStandIn::RelayStandIn(platform::Loop& loop, std::string namespaceId, std::string publisherToken,
                           const std::string& address, std::uint16_t relayPort)
    : impl(std::make_shared<Impl>(loop, std::move(namespaceId), std::move(publisherToken), address, relayPort)) {
    // The accepts start here and not in Impl's constructor, where weak_from_this() would still be
    // empty and each handler would give up at once.
    impl->acceptRelay();
    impl->acceptDevices();
}

RelayStandIn::~RelayStandIn() {
    error_code ignored;
    impl->relay.close(ignored);
    impl->devices.close(ignored);
    if (impl->publisher) impl->publisher->lowest_layer().close(ignored);
    for (auto& [id, device] : impl->waiting) device->close(ignored);
}

// Asks the bound socket, since with port 0 the system chose the number.
std::uint16_t RelayStandIn::relayPort() const { return impl->relay.local_endpoint().port(); }
std::uint16_t RelayStandIn::devicePort() const { return impl->devices.local_endpoint().port(); }
bool RelayStandIn::published() const { return impl->publisher != nullptr; }
int RelayStandIn::refusedPublishers() const { return impl->refused; }
const std::string& RelayStandIn::authorityFile() { return HTTPSStandIn::authorityFile(); }

}  // namespace velkin::testing
