/*
 * Drives a DeviceListener over a loopback socket, with both ends on one thread and one loop. The
 * client's TLS runs purely in memory, and the tests carry its bytes to and from a plain socket,
 * which lets them cut a hello wherever they like. The fixture accepts one stream and keeps reading
 * it, recording what arrives and whether it ended. Nothing on the listener's side moves unless the
 * loop runs, so each send is followed by a wait. One test completes a handshake with a request and
 * reply; the parameterized one checks openings that must end the stream.
 */
#include "core/access/DeviceListener.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/access/LocalNetworkIdentity.h"
#include "core/platform/AsioLoop.h"
#include "support/TempDirectory.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velkin::access::DeviceListener;
using velkin::access::DeviceStream;
using velkin::platform::Loop;

// A device's TLS client over memory: the test carries its bytes over a plain socket, so it
// decides when each part of them reaches the listener.
class MemoryTLSPeer {
public:
    // The groups list limits which key exchanges the hello offers, which is how a test makes a
    // hello the listener has to refuse. The SSL object takes over the inner half of the BIO pair;
    // the network half stays with this class and is where the bytes are fed and drained.
    explicit MemoryTLSPeer(const char* groups) : context(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set1_groups_list(context, groups);
        ssl = SSL_new(context);
        BIO* inner = nullptr;
        BIO_new_bio_pair(&inner, 0, &network, 0);
        SSL_set_bio(ssl, inner, inner);
        SSL_set_connect_state(ssl);
    }
    // SSL_free releases the inner half along with the SSL object, so only the network half is
    // freed here. OpenSSL's error queue belongs to the thread, which the listener shares, and an
    // error left there could be taken for one of its own.
    ~MemoryTLSPeer() {
        SSL_free(ssl);
        BIO_free(network);
        SSL_CTX_free(context);
        ERR_clear_error();
    }
    MemoryTLSPeer(const MemoryTLSPeer&) = delete;
    MemoryTLSPeer& operator=(const MemoryTLSPeer&) = delete;

    // Goes as far as the bytes it was given allow; gives what it sends next.
    std::string handshake(std::string_view received = {}) {
        feed(received);
        // The result is ignored because stopping for want of input is normal here. The first call,
        // given nothing, produces the hello.
        SSL_do_handshake(ssl);
        return drain();
    }
    bool connected() const { return SSL_is_init_finished(ssl) == 1; }
    std::string seal(std::string_view text) {
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        return drain();
    }
    std::string open(std::string_view received) {
        feed(received);
        std::string text;
        char buffer[4096];
        // Reads until no whole record is left. Part of a record stays inside the SSL object until
        // a later call brings the rest.
        for (int count; (count = SSL_read(ssl, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(count));
        return text;
    }

private:
    void feed(std::string_view bytes) {
        if (!bytes.empty()) BIO_write(network, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::string drain() {
        std::string bytes(BIO_ctrl_pending(network), '\0');
        if (!bytes.empty()) BIO_read(network, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

    SSL_CTX* context;
    SSL* ssl = nullptr;
    BIO* network = nullptr;
};

// What the listener's one accepted stream delivered: each read's bytes, in order, the empty
// view that ends the stream included.
struct AcceptedStream {
    std::unique_ptr<DeviceStream> stream;
    std::vector<std::string> reads;
    bool ended = false;
};

class DeviceListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto identity = velkin::access::LocalNetworkIdentity::open(directory.path(), loop.wallNow());
        ASSERT_TRUE(identity) << identity.error().description;
        // Port 0 again means any free port. The callback keeps the stream before it starts
        // reading, since readOn goes through accepted.stream.
        auto bound = DeviceListener::bind(loop, "127.0.0.1", 0, identity->tlsContext(),
                                          std::make_shared<velkin::access::ClosingConnections>(16),
                                          [this](std::unique_ptr<DeviceStream> stream) {
                                              accepted.stream = std::move(stream);
                                              readOn();
                                          });
        ASSERT_TRUE(bound) << bound.error().description;
        listener.emplace(std::move(*bound));
        // This blocking connect succeeds before the loop has run, because the system completes it
        // for a socket that is already listening. The listener's own accept happens in the wait
        // below.
        peer.connect({asio::ip::make_address("127.0.0.1"), listener->port()});
        ASSERT_TRUE(loop.runUntil([&] { return accepted.stream != nullptr; }));
    }

    // One read is outstanding at a time, and each delivery asks for the next. The empty view
    // closes the stream and asks for nothing more.
    void readOn() {
        accepted.stream->read([this](std::string_view bytes) {
            if (bytes.empty()) {
                // As the connection's owner does at the stream's end.
                accepted.ended = true;
                return accepted.stream->close();
            }
            accepted.reads.emplace_back(bytes);
            readOn();
        });
    }

    void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

    // What the listener sends until `enough` holds for it, or it closes.
    std::string receive(const std::function<bool(const std::string&)>& enough) {
        // Collects across reads, so `enough` is given everything received so far, not just the
        // newest piece.
        std::string received;
        bool closed = false, reading = false, satisfied = false;
        std::function<void()> next = [&] {
            reading = true;
            peer.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t count) {
                reading = false;
                // Appended before the error is looked at, so that bytes delivered together with it
                // aren't lost.
                received.append(buffer.data(), count);
                if (error) return void(closed = true);
                if (!(satisfied = enough(received))) next();
            });
        };
        next();
        loop.runUntil([&] { return closed || satisfied; });
        if (!closed && !satisfied) ADD_FAILURE() << "the listener neither answered nor closed";
        // The read's handler refers to this function's locals. A read still pending is cancelled
        // and its handler waited for, or it would later write to variables that are gone.
        if (reading) peer.cancel();
        loop.runUntil([&] { return !reading; });
        return received;
    }

    Loop loop;
    velkin::testing::TempDirectory directory;
    std::optional<DeviceListener> listener;
    asio::ip::tcp::socket peer{velkin::platform::asioContext(loop)};
    AcceptedStream accepted;
    std::array<char, 16384> buffer{};
};

TEST_F(DeviceListenerTest, AHelloArrivingInPiecesIsAnsweredOnceWholeAndCarriesTheRequestAndReply) {
    MemoryTLSPeer device("X25519");
    auto hello = device.handshake();
    ASSERT_GT(hello.size(), 100u);

    // Until the record is whole the listener makes no TLS state, so it answers nothing.
    send(hello.substr(0, 3));
    // The condition never holds, so this simply gives the listener 50 ms to react. The first 3
    // bytes are less than a TLS record's 5-byte header; the next 60 complete the header but not
    // the record, as the hello is over 100 bytes.
    loop.runUntil([] { return false; }, 50ms);
    send(hello.substr(3, 60));
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(peer.available(), 0u);
    EXPECT_FALSE(accepted.ended);

    send(hello.substr(63));
    auto flight = receive([](const std::string& bytes) { return bytes.size() > 500; });
    ASSERT_FALSE(flight.empty());
    EXPECT_EQ(flight[0], '\x16') << "a ServerHello";
    send(device.handshake(flight));
    ASSERT_TRUE(device.connected());

    send(device.seal("GET /v2/state HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(loop.runUntil([&] { return !accepted.reads.empty(); }));
    EXPECT_EQ(accepted.reads[0], "GET /v2/state HTTP/1.1\r\n\r\n");

    bool written = false;
    accepted.stream->write("HTTP/1.1 200 OK\r\n\r\n", [&](bool ok) { written = ok; });
    std::string reply;
    std::size_t opened = 0;
    receive([&](const std::string& bytes) {
        // `bytes` holds everything received so far, and `opened` marks how much the device has
        // already been fed. Feeding a record twice would break its decryption.
        reply += device.open(std::string_view(bytes).substr(opened));
        opened = bytes.size();
        // 19 is the length of the status line with its two line ends.
        return reply.size() >= 19;
    });
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(written);
}

struct RefusedCase {
    std::string name;
    std::function<std::string()> bytes;
    // Whether the peer shuts down its sending side after the bytes. It can still receive, so an
    // alert sent in answer is seen.
    bool endsSending;
    char answer;  // the first byte the listener sends, 0 for none
};

class DeviceListenerRefusalTest : public DeviceListenerTest, public ::testing::WithParamInterface<RefusedCase> {};

// None of these waits for a deadline: the stream ends as soon as what arrived says it must.
TEST_P(DeviceListenerRefusalTest, TheStreamEndsAtOnce) {
    const auto& c = GetParam();
    send(c.bytes());
    if (c.endsSending) peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    // Never satisfied, so this reads until the listener closes and records a failure if it
    // doesn't.
    auto answer = receive([](const std::string&) { return false; });
    EXPECT_TRUE(loop.runUntil([&] { return accepted.ended; }));
    if (c.answer == 0)
        EXPECT_TRUE(answer.empty()) << answer.size();
    else
        EXPECT_EQ(answer.substr(0, 1), std::string(1, c.answer));
}

// '\x15' is the record type of a TLS alert. Plain HTTP starts with 'G' rather than the handshake
// type '\x16' and gets no answer, while 40 bytes of a real hello followed by the end do get an
// alert. The names become part of the test names, so they can hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, DeviceListenerRefusalTest,
    ::testing::Values(
        RefusedCase{"PlainHTTP", [] { return std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); }, false, 0},
        RefusedCase{"HalfAHelloAndTheEnd", [] { return MemoryTLSPeer("X25519").handshake().substr(0, 40); }, true, '\x15'},
        RefusedCase{"NothingAndTheEnd", [] { return std::string(); }, true, 0},
        RefusedCase{"AHelloOfferingOnlyFFDHE8192", [] { return MemoryTLSPeer("ffdhe8192").handshake(); }, false, '\x15'},
        RefusedCase{"AHelloOfferingOnlyP384", [] { return MemoryTLSPeer("P-384").handshake(); }, false, '\x15'}),
    [](const auto& info) { return info.param.name; });

}  // namespace
