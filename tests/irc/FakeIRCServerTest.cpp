/*
 * Runs a real TCP client against the fake server on one loop to check that it splits incoming
 * bytes into lines, terminates outgoing ones, and reports a closed client. The client's
 * asynchronous calls make progress while the loop runs, so the test waits on the loop after each.
 */
#include "support/FakeIRCServer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/platform/AsioLoop.h"

namespace asio = boost::asio;

// The fixture is what every protocol test stands on, so its own framing is checked here.
TEST(FakeIRCServerTest, ExchangesLinesWithAClient) {
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    velkin::testing::FakeIRCServer server(loop);
    asio::ip::tcp::socket client(velkin::platform::asioContext(loop));
    bool connected = false;
    client.async_connect({asio::ip::make_address("127.0.0.1"), server.port()},
                         [&](const boost::system::error_code& error) { connected = !error; });
    ASSERT_TRUE(server.waitForClient());
    ASSERT_TRUE(loop.runUntil([&] { return connected; }));

    // Three lines go out in one write, so the server has to split them at each CRLF itself.
    asio::write(client, asio::buffer(std::string("CAP LS 302\r\nNICK a\nUSER a 0 * :b\r\n")));
    EXPECT_EQ(server.nextLine(), "CAP LS 302");
    EXPECT_TRUE(server.expectLine("USER a 0 * :b"));

    server.send(":irc.test 001 a :Welcome");
    asio::streambuf input;
    std::size_t size = 0;
    asio::async_read_until(client, input, "\r\n", [&](const boost::system::error_code&, std::size_t n) { size = n; });
    ASSERT_TRUE(loop.runUntil([&] { return size > 0; }));
    EXPECT_EQ(std::string(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + size),
              ":irc.test 001 a :Welcome\r\n");

    client.close();
    EXPECT_FALSE(server.nextLine());
    // The NICK line that expectLine passed over still counts, while the server's own welcome does
    // not.
    EXPECT_EQ(server.transcript().size(), 3u);
}
