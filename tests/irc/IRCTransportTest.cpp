#include "core/irc/IRCTransport.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/platform/AsioLoop.h"
#include "support/TempDirectory.h"

namespace velkin::irc {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// A one-shot TLS server on 127.0.0.1 whose self-signed certificate names `subjectAltName`;
// the certificate is also the only trusted root (SSL_CERT_FILE) while the test runs.
class TLSServer {
public:
    TLSServer(platform::Loop& loop, const std::string& subjectAltName)
        : acceptor(platform::asioContext(loop), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        const auto dir = folder.path().string();
        std::ofstream(folder / "san.cnf") << "subjectAltName=" << subjectAltName << "\n";
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
                                    " -subj /CN=velkin-test -addext subjectAltName=" + subjectAltName +
                                    " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
        ready = std::system(command.c_str()) == 0;
        if (!ready) return;
        context.use_certificate_chain_file(dir + "/cert.pem");
        context.use_private_key_file(dir + "/key.pem", ssl::context::pem);
        ::setenv("SSL_CERT_FILE", (dir + "/cert.pem").c_str(), 1);
        acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            if (error) return;
            stream.emplace(std::move(socket), context);
            stream->async_handshake(ssl::stream_base::server, [this](const boost::system::error_code& error) {
                if (error) return;
                asio::async_write(*stream, asio::buffer(greeting), [](const boost::system::error_code&, std::size_t) {});
            });
        });
    }
    ~TLSServer() { ::unsetenv("SSL_CERT_FILE"); }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    bool ready = false;

private:
    velkin::testing::TempDirectory folder;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor;
    std::optional<ssl::stream<tcp::socket>> stream;
    std::string greeting = ":irc.test NOTICE * :hello\r\n";
};

struct Outcome {
    bool connected = false;
    std::vector<std::string> lines;
    std::optional<APIError> failure;
};

// Records what the transport reports; "QUIT :long" leaves a rest that takes three calls.
IRCTransport::Events restingEvents(Outcome& outcome) {
    IRCTransport::Events events;
    events.connected = [&outcome] { outcome.connected = true; };
    events.line = [&outcome](std::string received) -> IRCTransport::LineRest {
        outcome.lines.push_back(received);
        if (received != "QUIT :long") return nullptr;
        auto calls = std::make_shared<int>(0);
        return [&outcome, calls] {
            outcome.lines.push_back("rest " + std::to_string(++*calls));
            return *calls == 3;
        };
    };
    events.failed = [&outcome](APIError error) { outcome.failure = std::move(error); };
    return events;
}

std::unique_ptr<IRCTransport> open(platform::Loop& loop, const std::string& host, std::uint16_t port, Outcome& outcome) {
    auto tls = TLSClientContext::make();  // after SSL_CERT_FILE is set
    EXPECT_TRUE(tls);
    IRCTransport::Events events;
    events.connected = [&] { outcome.connected = true; };
    events.line = [&](std::string line) -> IRCTransport::LineRest {
        outcome.lines.push_back(std::move(line));
        return nullptr;
    };
    events.failed = [&](APIError error) { outcome.failure = std::move(error); };
    return IRCTransport::open(loop, tls ? *tls : nullptr, {host, port, true}, std::chrono::seconds(15),
                              std::move(events));
}

TEST(IRCTransportTest, TLSAcceptsATrustedCertificateNamingTheAddress) {
    platform::Loop loop(platform::Loop::Time::manual);
    TLSServer server(loop, "IP:127.0.0.1");
    ASSERT_TRUE(server.ready);
    Outcome outcome;
    auto transport = open(loop, "127.0.0.1", server.port(), outcome);
    ASSERT_TRUE(loop.runUntil([&] { return !outcome.lines.empty() || outcome.failure; }));
    EXPECT_TRUE(outcome.connected);
    EXPECT_EQ(outcome.lines, std::vector<std::string>{":irc.test NOTICE * :hello"});
}

// A certificate from a trusted authority that names another host must not pass: otherwise
// anyone holding one could collect the server password and SASL secrets.
TEST(IRCTransportTest, TLSRefusesATrustedCertificateForAnotherHost) {
    platform::Loop loop(platform::Loop::Time::manual);
    TLSServer server(loop, "DNS:irc.example.org");
    ASSERT_TRUE(server.ready);
    Outcome outcome;
    auto transport = open(loop, "127.0.0.1", server.port(), outcome);
    ASSERT_TRUE(loop.runUntil([&] { return outcome.failure.has_value(); }));
    EXPECT_FALSE(outcome.connected);
    EXPECT_EQ(outcome.failure->status, 503);
    EXPECT_NE(outcome.failure->description.find("certificate"), std::string::npos) << outcome.failure->description;
}

TEST(IRCTransportTest, NoEventsAfterClose) {
    platform::Loop loop(platform::Loop::Time::manual);
    TLSServer server(loop, "IP:127.0.0.1");
    ASSERT_TRUE(server.ready);
    Outcome outcome;
    auto transport = open(loop, "127.0.0.1", server.port(), outcome);
    transport->close();
    loop.runUntil([] { return false; }, std::chrono::milliseconds(200));
    loop.advance(std::chrono::seconds(20));
    EXPECT_FALSE(outcome.connected);
    EXPECT_FALSE(outcome.failure);
    auto written = transport->write("PING :x");
    loop.runReady();
    ASSERT_TRUE(written.peek());
    EXPECT_FALSE(*written.peek());
}

// A server that floods lines but never reads must not make the client queue its answers
// without bound: reading waits while the answers back up and goes on once they drain.
TEST(IRCTransportTest, ReadingWaitsWhileAnswersBackUpAtAServerThatDoesNotRead) {
    platform::Loop loop(platform::Loop::Time::manual);
    tcp::acceptor acceptor(platform::asioContext(loop));
    acceptor.open(tcp::v4());
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));  // inherited by the accepted socket
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    std::optional<tcp::socket> peer;
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
        if (!error) peer.emplace(std::move(socket));
    });

    const std::size_t total = 8000;  // 32 MB: more than the kernel buffers of both sides can hold
    const std::string line = "PING :" + std::string(4000, 'x');
    std::string flood;
    for (std::size_t i = 0; i < total; ++i) flood += line + "\r\n";

    Outcome outcome;
    std::unique_ptr<IRCTransport> transport;
    IRCTransport::Events events;
    events.connected = [&] { outcome.connected = true; };
    events.line = [&](std::string received) -> IRCTransport::LineRest {
        outcome.lines.push_back(received);
        (void)transport->write("PONG :" + received.substr(6));
        return nullptr;
    };
    events.failed = [&](APIError error) { outcome.failure = std::move(error); };
    transport = IRCTransport::open(loop, nullptr, {"127.0.0.1", acceptor.local_endpoint().port(), false},
                                   std::chrono::seconds(15), std::move(events));
    ASSERT_TRUE(loop.runUntil([&] { return peer && outcome.connected; }));
    asio::async_write(*peer, asio::buffer(flood), [](const boost::system::error_code&, std::size_t) {});

    EXPECT_FALSE(loop.runUntil([&] { return outcome.lines.size() == total; }, std::chrono::milliseconds(1500)));
    EXPECT_LT(outcome.lines.size(), total);

    // The server reads again: the answers drain and every line arrives.
    std::array<char, 65536> sink{};
    std::function<void()> drain = [&] {
        peer->async_read_some(asio::buffer(sink), [&](const boost::system::error_code& error, std::size_t) {
            if (!error) drain();
        });
    };
    drain();
    EXPECT_TRUE(loop.runUntil([&] { return outcome.lines.size() == total; }));
    EXPECT_FALSE(outcome.failure);
    transport->close();
    loop.runReady();
}

// Lines that each cost much of the loop's time end the turn early: the rest of the read
// follows on later turns, in order, before anything more is read.
TEST(IRCTransportTest, ATurnEndsOnceItsLinesHaveSpentTheBudget) {
    platform::Loop loop(platform::Loop::Time::manual);
    tcp::acceptor acceptor(platform::asioContext(loop), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> peer;
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
        if (!error) peer.emplace(std::move(socket));
    });

    Outcome outcome;
    std::vector<std::size_t> turns;
    IRCTransport::Events events;
    events.connected = [&] { outcome.connected = true; };
    events.line = [&](std::string received) -> IRCTransport::LineRest {
        outcome.lines.push_back(std::move(received));
        loop.advance(IRCTransport::turnBudget * 6 / 10);
        return nullptr;
    };
    events.failed = [&](APIError error) { outcome.failure = std::move(error); };
    events.lineGroup = [&](std::function<std::size_t()> deliver) {
        if (auto count = deliver()) turns.push_back(count);
    };
    auto transport = IRCTransport::open(loop, nullptr, {"127.0.0.1", acceptor.local_endpoint().port(), false},
                                        std::chrono::seconds(15), std::move(events));
    ASSERT_TRUE(loop.runUntil([&] { return peer && outcome.connected; }));
    const std::string burst = "PING :1\r\nPING :2\r\nPING :3\r\nPING :4\r\nPING :5\r\n";
    asio::write(*peer, asio::buffer(burst));

    ASSERT_TRUE(loop.runUntil([&] { return outcome.lines.size() == 5; }));
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{"PING :1", "PING :2", "PING :3", "PING :4", "PING :5"}));
    EXPECT_EQ(turns, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_FALSE(outcome.failure);
    transport->close();
    loop.runReady();
}

// A line whose handling does not fit in its turn leaves its rest, which takes one call on
// each later turn until it is done; the lines behind it wait for it, and so does reading.
TEST(IRCTransportTest, ALinesRestRunsOnLaterTurnsBeforeTheLinesBehindIt) {
    platform::Loop loop(platform::Loop::Time::manual);
    tcp::acceptor acceptor(platform::asioContext(loop), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> peer;
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
        if (!error) peer.emplace(std::move(socket));
    });

    Outcome outcome;
    std::vector<std::size_t> turns;
    auto events = restingEvents(outcome);
    events.lineGroup = [&](std::function<std::size_t()> deliver) {
        if (auto count = deliver()) turns.push_back(count);
    };
    auto transport = IRCTransport::open(loop, nullptr, {"127.0.0.1", acceptor.local_endpoint().port(), false},
                                        std::chrono::seconds(15), std::move(events));
    ASSERT_TRUE(loop.runUntil([&] { return peer && outcome.connected; }));
    asio::write(*peer, asio::buffer(std::string("PING :1\r\nQUIT :long\r\nPING :2\r\n")));

    ASSERT_TRUE(loop.runUntil([&] { return outcome.lines.size() == 6; }));
    EXPECT_EQ(outcome.lines,
              (std::vector<std::string>{"PING :1", "QUIT :long", "rest 1", "rest 2", "rest 3", "PING :2"}));
    // The line's turn ends with it; each of its rest's calls is a turn; the lines behind the
    // last share its turn.
    EXPECT_EQ(turns, (std::vector<std::size_t>{2, 1, 1, 2}));

    // Closed while a rest is under way: the rest is not called again.
    asio::write(*peer, asio::buffer(std::string("QUIT :long\r\n")));
    ASSERT_TRUE(loop.runUntil([&] { return outcome.lines.size() == 8; }));
    EXPECT_EQ(outcome.lines.back(), "rest 1");
    transport->close();
    loop.runReady();
    EXPECT_EQ(outcome.lines.size(), 8u);
    EXPECT_FALSE(outcome.failure);
}

// However the owner lets go of the transport while a line's rest is under way, the rest is
// not called again and no line behind it is delivered: the owner may be gone by then.
struct LetGoCase {
    std::string name;
    std::function<void(std::unique_ptr<IRCTransport>&)> letGo;
    friend void PrintTo(const LetGoCase& c, std::ostream* out) { *out << c.name; }
};

class IRCTransportLetGoTest : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(IRCTransportLetGoTest, ALinesRestEndsWhenTheOwnerLetsGo) {
    platform::Loop loop(platform::Loop::Time::manual);
    tcp::acceptor acceptor(platform::asioContext(loop), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> peer;
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
        if (!error) peer.emplace(std::move(socket));
    });

    Outcome outcome;
    auto events = restingEvents(outcome);
    events.lineGroup = [](std::function<std::size_t()> deliver) { (void)deliver(); };
    auto transport = IRCTransport::open(loop, nullptr, {"127.0.0.1", acceptor.local_endpoint().port(), false},
                                        std::chrono::seconds(15), std::move(events));
    ASSERT_TRUE(loop.runUntil([&] { return peer && outcome.connected; }));
    asio::write(*peer, asio::buffer(std::string("QUIT :long\r\nPING :behind\r\n")));
    ASSERT_TRUE(loop.runUntil([&] { return outcome.lines.size() == 2; }));

    GetParam().letGo(transport);
    loop.runReady();
    // Past the deadline of a close after writes too.
    loop.advance(std::chrono::seconds(2));
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{"QUIT :long", "rest 1"}));
    EXPECT_FALSE(outcome.failure);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, IRCTransportLetGoTest,
    ::testing::Values(
        LetGoCase{"Close", [](std::unique_ptr<IRCTransport>& transport) { transport->close(); }},
        LetGoCase{"Drop", [](std::unique_ptr<IRCTransport>& transport) { transport.reset(); }},
        LetGoCase{"CloseAfterWrites",
                  [](std::unique_ptr<IRCTransport>& transport) { transport->closeAfterWrites(std::chrono::seconds(1)); }},
        LetGoCase{"CloseAfterWritesThenDrop",
                  [](std::unique_ptr<IRCTransport>& transport) {
                      transport->closeAfterWrites(std::chrono::seconds(1));
                      transport.reset();
                  }}),
    [](const auto& info) { return info.param.name; });

TEST(IRCTransportTest, RecognisesAddressLiterals) {
    EXPECT_TRUE(isAddressLiteral("127.0.0.1"));
    EXPECT_TRUE(isAddressLiteral("::1"));
    EXPECT_TRUE(isAddressLiteral("2001:db8::1"));
    EXPECT_FALSE(isAddressLiteral("irc.example.org"));
    EXPECT_FALSE(isAddressLiteral("localhost"));
}

}  // namespace
}  // namespace velkin::irc
