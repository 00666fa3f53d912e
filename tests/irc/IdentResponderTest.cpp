/*
 * Tests ident answers at three levels: reading a query line, looking up a connection in the table,
 * and replying over real sockets. A line parses to a port pair, a finished error reply or a
 * malformed marker; the pair is then looked up by ports and addresses, and a username comes back
 * only for a single match. The socket tests run client and responder on one loop, so nothing is
 * accepted, read or closed until runUntil turns it, and the query time limit is reached by
 * advancing the manual clock.
 */
#include "core/irc/IdentResponder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "core/irc/IRCClient.h"
#include "core/platform/AsioLoop.h"
#include "support/FakeIRCServer.h"
#include "support/InspIRCd.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// Dereferences the parse result unchecked, so pass only valid literals.
IdentAddress address(const std::string& literal) { return *IdentAddress::parse(literal); }

// g++ 12 at -O2 takes the std::string concatenations below for reads and writes out of

// bounds, false positives of its bounds warnings once operator+ is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
TEST(IdentQueryTest, Parsing) {
    struct Case {
        std::string line;
        std::optional<std::string> reply;  // none: malformed
    };
    // Without a username the response is the NO-USER error, so the rows built from this pair show
    // that blanks and leading zeros are dropped from valid ports.
    const IdentQuery known{6697, 40000};
    // A port out of range is echoed with its digits as sent: "00070000" keeps its zeros, while
    // "0006697" is in range and comes back as 6697. On length, 120 spaces plus the 5 bytes of
    // "1,2\r\n" make 125 and pass; 124 spaces make 129 and fail.
    const std::vector<Case> cases = {
        {"6697,40000\r\n", known.response(std::nullopt)},
        {" \t6697 ,\t 40000  \r\n", known.response(std::nullopt)},
        {"0006697, 040000\r\n", known.response(std::nullopt)},
        {"0, 40000\r\n", "0, 40000 : ERROR : INVALID-PORT\r\n"},
        {" 6697 , 65536\r\n", "6697, 65536 : ERROR : INVALID-PORT\r\n"},
        {"00070000,1\r\n", "00070000, 1 : ERROR : INVALID-PORT\r\n"},
        {"1,99999999999999999999999\r\n", "1, 99999999999999999999999 : ERROR : INVALID-PORT\r\n"},
        {"66a7, 40000\r\n", std::nullopt},
        {"+6697, 40000\r\n", std::nullopt},
        {"6697,,40000\r\n", std::nullopt},
        {"6697, 40000, 1\r\n", std::nullopt},
        {"6697 40000\r\n", std::nullopt},
        {"6697, \r\n", std::nullopt},
        {"6697, 40000\n", std::nullopt},
        {"1,2\r\n", "1, 2 : ERROR : NO-USER\r\n"},
        {"1,\r\n", std::nullopt},  // too short as well
        {std::string(120, ' ') + "1,2\r\n", "1, 2 : ERROR : NO-USER\r\n"},
        {std::string(124, ' ') + "1,2\r\n", std::nullopt},  // 129 bytes
    };
    for (const auto& c : cases) {
        auto parsed = IdentQuery::parse(c.line);
        if (!c.reply) {
            EXPECT_TRUE(std::holds_alternative<IdentQuery::Malformed>(parsed)) << c.line;
        } else if (auto* query = std::get_if<IdentQuery>(&parsed)) {
            // A parsed pair holds no reply yet, so it is built here as for an unknown connection.
            EXPECT_EQ(query->response(std::nullopt), *c.reply) << c.line;
        } else if (auto* reply = std::get_if<std::string>(&parsed)) {
            // An invalid port yields the finished reply straight from parsing, with no lookup to
            // follow.
            EXPECT_EQ(*reply, *c.reply) << c.line;
        } else {
            ADD_FAILURE() << "malformed: " << c.line;
        }
    }
    EXPECT_EQ(known.response("velkin"), "6697, 40000 : USERID : UNIX : velkin\r\n");
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(IdentConnectionsTest, Registry) {
    platform::Loop loop{platform::Loop::Time::manual};
    IdentConnections table(loop);
    const auto local = address("10.0.0.2"), server = address("192.0.2.7"), proxy = address("10.0.0.1");
    // IPv4-mapped addresses are the IPv4 address.
    EXPECT_EQ(address("::ffff:192.0.2.7"), server);
    EXPECT_NE(address("2001:db8::7"), server);

    // The 31-byte name is one over the limit; the 30-byte name below is accepted.
    for (const std::string& refused :
         std::vector<std::string>{"", std::string(31, 'a'), "star*", "caf\xc3\xa9", "with space", "tab\t"})
        EXPECT_FALSE(table.add(local, 40000, server, 6697, refused)) << refused;
    // Ports must lie in 1 to 65535; these two are the nearest values outside.
    EXPECT_FALSE(table.add(local, 0, server, 6697, "velkin"));
    EXPECT_FALSE(table.add(local, 40000, server, 65536, "velkin"));
    EXPECT_EQ(table.size(), 0u);

    // Fifteen different characters, punctuation included, and fifteen x fill the limit exactly.
    const std::string allowed = "aZ09._-[]\\`^{}|" + std::string(15, 'x');  // 30 bytes
    auto id = table.add(local, 40000, server, 6697, allowed);
    ASSERT_TRUE(id);
    // The arguments are the bouncer's port, the server's port, the bouncer's address, the asking
    // address and the proxy, if there is one. The mapped form of the server's address finds the
    // entry stored under plain IPv4.
    EXPECT_EQ(table.username(40000, 6697, local, address("::ffff:192.0.2.7"), std::nullopt), allowed);
    EXPECT_FALSE(table.username(6697, 40000, local, server, std::nullopt));        // ports swapped
    EXPECT_FALSE(table.username(40000, 6697, address("10.0.0.3"), server, std::nullopt));
    EXPECT_FALSE(table.username(40000, 6697, local, address("192.0.2.8"), std::nullopt));
    // The trusted proxy may ask about any remote address; nobody else may.
    EXPECT_EQ(table.username(40000, 6697, local, proxy, proxy), allowed);
    EXPECT_FALSE(table.username(40000, 6697, local, proxy, std::nullopt));

    // Two connections that look the same: neither is named.
    auto twin = table.add(local, 40000, server, 6697, "other");
    // A duplicate is accepted and gets an id of its own, so that either entry can be removed
    // without touching the other.
    ASSERT_TRUE(twin);
    EXPECT_FALSE(table.username(40000, 6697, local, server, std::nullopt));
    table.remove(*twin);
    EXPECT_EQ(table.username(40000, 6697, local, server, std::nullopt), allowed);
    table.remove(*id);
    EXPECT_EQ(table.size(), 0u);
}

// The listener on 127.0.0.1 and the IRC client of the bouncer, both on one loop with manual
// time; queries come from plain sockets on that loop.
class IdentServerTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    // Shared, because the responder reads the same table in which an IRCClient registers its
    // connection.
    std::shared_ptr<IdentConnections> table = std::make_shared<IdentConnections>(loop);
    std::unique_ptr<IdentServer> server = std::make_unique<IdentServer>(loop, table);
    bool listenerClosed = false;

    void SetUp() override {
        // Port 0 lets the system choose a free port, which `open` reads back through port().
        ASSERT_TRUE(server->start("127.0.0.1", 0, std::nullopt));
        server->setOnListenerClosed([this] { listenerClosed = true; });
    }

    // The asking side of one connection. It is held by shared_ptr because a pending read writes
    // into `buffer`.
    struct Query {
        explicit Query(platform::Loop& loop) : socket(platform::asioContext(loop)) {}
        tcp::socket socket;
        std::string reply;
        bool closed = false;
        std::array<char, 512> buffer{};
    };

    // Connects from `from`, sends `bytes` and collects everything until the responder closes.
    std::shared_ptr<Query> open(const std::string& bytes, const std::string& from = "127.0.0.1") {
        auto query = std::make_shared<Query>(loop);
        boost::system::error_code error;
        query->socket.open(tcp::v4(), error);
        // Binding first sets the source address the responder sees, which decides whether a query
        // matches; port 0 leaves the port to the system.
        query->socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), error);
        // This blocking connect does not wait for the loop: the kernel completes it from the
        // listener's backlog before the responder accepts.
        query->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()), error);
        EXPECT_FALSE(error) << error.message();
        if (!bytes.empty()) asio::write(query->socket, asio::buffer(bytes), error);
        read(query);
        return query;
    }
    // Each completed read appends its bytes and starts the next one. An error ends the chain, the
    // end of the stream included, and that is what sets `closed`.
    void read(const std::shared_ptr<Query>& query) {
        query->socket.async_read_some(asio::buffer(query->buffer),
                                      [this, query](const boost::system::error_code& error, std::size_t size) {
                                          if (error) {
                                              query->closed = true;
                                              return;
                                          }
                                          query->reply.append(query->buffer.data(), size);
                                          read(query);
                                      });
    }
    // No value means the connection never closed while the loop ran; an empty string means it was
    // closed without a reply.
    std::optional<std::string> answer(const std::string& bytes, const std::string& from = "127.0.0.1") {
        auto query = open(bytes, from);
        if (!loop.runUntil([&] { return query->closed; })) return std::nullopt;
        return query->reply;
    }
};

TEST_F(IdentServerTest, AnswersForTheBouncersOwnConnections) {
    velkin::testing::FakeIRCServer irc(loop);
    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "127.0.0.1";
    config.port = irc.port();
    config.tls = false;
    config.nick = "velkin";
    config.ident = "velkident";
    auto client = std::make_unique<IRCClient>(config, loop, nullptr, std::nullopt, nullptr, nullptr,
                                              table);
    client->connect();
    ASSERT_TRUE(irc.waitForClient());
    ASSERT_EQ(irc.nextLine(), "CAP LS 302");
    // The entry must exist by the time the server gets its first line, since a server may ask
    // while the client registers.
    ASSERT_EQ(table->size(), 1u);

    // The fake server sees the client's port as its peer; so would a real server.
    int clientPort = 0;
    // Finds the client's socket among the open descriptors, past the three standard ones: it is
    // the IPv4 socket whose peer port is the fake server's. The server's accepted end has the
    // client's port as its peer, so it does not match.
    for (int fd = 3; fd < 1024 && clientPort == 0; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == irc.port() &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
            clientPort = ntohs(local.sin_port);
    }
    ASSERT_NE(clientPort, 0);
    // The bouncer's own port comes first, then the server's; swapped, the pair would not match.
    const std::string ports = std::to_string(clientPort) + ", " + std::to_string(irc.port());
    EXPECT_EQ(answer(ports + "\r\n"), ports + " : USERID : UNIX : velkident\r\n");
    // Another address is not the server the connection went to.
    EXPECT_EQ(answer(ports + "\r\n", "127.0.0.2"), ports + " : ERROR : NO-USER\r\n");

    // The entry goes during stop itself: the table is already empty before the loop runs again.
    client->stop();
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(answer(ports + "\r\n"), ports + " : ERROR : NO-USER\r\n");
}

TEST_F(IdentServerTest, RefusesBadQueriesAndHoldsNothingLong) {
    EXPECT_EQ(answer("0,1\r\n"), "0, 1 : ERROR : INVALID-PORT\r\n");
    // A malformed query is closed without a reply, unlike an invalid port, which gets an error
    // line.
    EXPECT_EQ(answer("a,1\r\n"), "");
    EXPECT_EQ(answer(std::string(200, '1')), "");  // too long without a line end
    // Only the first line counts; the bytes after it do not spoil the answer.
    EXPECT_EQ(answer("1,2\r\nrest"), "1, 2 : ERROR : NO-USER\r\n");

    // 128 idle queries are held; the 129th is closed at once.
    std::vector<std::shared_ptr<Query>> idle;
    // "1," has no line end, so each query stays open and keeps its place.
    for (std::size_t i = 0; i < IdentServer::mostQueries; ++i) idle.push_back(open("1,"));
    // Accepted in order: once the 129th is refused, the others are all held.
    EXPECT_EQ(answer("1,2\r\n"), "");
    EXPECT_TRUE(std::ranges::none_of(idle, [](const auto& q) { return q->closed; }));
    // Five seconds without a complete line closes them all.
    loop.advance(IdentServer::queryTimeLimit);
    EXPECT_TRUE(loop.runUntil([&] { return std::ranges::all_of(idle, [](const auto& q) { return q->closed; }); }));
    // The closed queries have given up their places, so a new one is answered again.
    EXPECT_EQ(answer("1,2\r\n"), "1, 2 : ERROR : NO-USER\r\n");
}

TEST_F(IdentServerTest, StartsOnceAndStopsForGood) {
    EXPECT_EQ(server->start("127.0.0.1", 0, std::nullopt).error().status, 409);
    IdentServer other(loop, table);
    EXPECT_EQ(other.start("127.0.0.1", 0, "0.0.0.0").error().description,
              "The ident proxy must be a specific literal IP address.");
    IdentServer busy(loop, table);
    // The fixture's server already listens on this port, so the bind fails.
    EXPECT_FALSE(busy.start("127.0.0.1", server->port(), std::nullopt));

    // Sends nothing, so this query is still open when the server shuts down.
    auto waiting = open("");
    server->shutdown();
    // The callback has run before shutdown returns; the waiting client sees its close only once
    // the loop turns.
    EXPECT_TRUE(listenerClosed);
    EXPECT_TRUE(loop.runUntil([&] { return waiting->closed; }));
    // A stopped server refuses with the same 409 as a running one; listening again takes a new
    // object.
    EXPECT_EQ(server->start("127.0.0.1", 0, std::nullopt).error().status, 409);
}

// A listener whose socket stops accepting underneath (as `ss -K` would make it) reports the
// close, so that the daemon can stop instead of running without ident answers.
TEST_F(IdentServerTest, AListenerClosedUnderneathIsReported) {
    const int port = server->port();
    int listening = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Entries in this directory are named by descriptor number. Those that are not sockets
        // fail getsockname and are passed over.
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        // Accepted connections share the listener's local port, so SO_ACCEPTCONN is what singles
        // out the listener.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
            accepting)
            listening = fd;
    }
    ASSERT_GE(listening, 0);
    ::shutdown(listening, SHUT_RDWR);
    // The socket was shut down behind the server's back, so the report can come only from its
    // pending accept failing while the loop runs.
    EXPECT_TRUE(loop.runUntil([&] { return listenerClosed; }));
}

}  // namespace
}  // namespace velkin::irc
