// The client against a real InspIRCd on loopback: registration with the capabilities the
// server offers, TLS verified against a throw-away authority, and reconnecting after the
// server dies.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/irc/IRCClient.h"
#include "core/irc/IRCTransport.h"
#include "irc/IRCClientTestPeer.h"
#include "support/IRCClientRecorder.h"
#include "support/InspIRCd.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

// The loop runs on a manual clock while the server is a real process, so the client's timers come
// due only when a test calls advance, whereas socket traffic is waited for with runUntil.
class IRCClientIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    }
    // SSL_CERT_FILE belongs to the whole process. Removing it here, which also happens after a
    // failed assertion, keeps the throw-away authority out of later tests.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    platform::Loop loop{platform::Loop::Time::manual};
    // Wire name and optional error text of every status change, oldest first.
    std::vector<std::pair<std::string, std::optional<std::string>>> reports;
    // Declared after loop and reports so that it is destroyed before them; its callbacks write
    // into reports and it holds the loop.
    std::unique_ptr<IRCClient> client;

    void start(std::uint16_t port, bool tls, std::shared_ptr<TLSClientContext> context = nullptr) {
        model::NetworkConfiguration config;
        config.id = "5b0e8b9c-1f7a-4c1e-9d55-0a8f3c2b7e61";
        config.host = "127.0.0.1";
        config.port = port;
        config.tls = tls;
        config.nick = "velkin";
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onStatus = [this](const irc::StatusChange& event) { const auto& status = event.status; const auto& error = event.error; reports.emplace_back(model::wireName(status), error); };
        callbacks->onCaseMapping = [](model::IRCCaseMapping) { return Status{}; };
        callbacks->onTypingSupportChanged = [](bool) {};
        callbacks->onInteractionSupportChanged = [] {};
        client = std::make_unique<IRCClient>(config, loop, std::move(context), std::nullopt, callbacks);
        client->connect();
    }

    // Only the newest report counts, so an earlier one of the same name does not end the wait.
    bool waitForStatus(std::string_view status) {
        return loop.runUntil([&] { return !reports.empty() && reports.back().first == status; });
    }
};

TEST_F(IRCClientIntegrationTest, RegistersWithTheOfferedCapabilities) {
    velkin::testing::InspIRCd server;
    ASSERT_TRUE(server.start());
    start(server.port(), false);
    ASSERT_TRUE(waitForStatus("connected")) << (reports.empty() ? "" : reports.back().second.value_or(""));
    const auto& enabled = client->registration().enabledCapabilities();
    for (const char* name : {"cap-notify", "server-time", "echo-message", "batch", "labeled-response",
                             "message-tags", "account-tag", "multi-prefix", "userhost-in-names", "setname"})
        EXPECT_TRUE(enabled.contains(name)) << name;
    EXPECT_EQ(IRCClientTestPeer::registeredServer(*client), "irc.test");
    EXPECT_TRUE(client->clientTagAllowed("typing"));
}

TEST_F(IRCClientIntegrationTest, ConnectsOverVerifiedTLS) {
    velkin::testing::InspIRCd server({.tls = true});
    ASSERT_TRUE(server.start());
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    // The authority's file has to be in the environment before the context is built, and start
    // takes the finished context because the client receives it at construction.
    auto tls = TLSClientContext::make();
    ASSERT_TRUE(tls);
    start(server.tlsPort(), true, *tls);
    ASSERT_TRUE(waitForStatus("connected")) << (reports.empty() ? "" : reports.back().second.value_or(""));
    EXPECT_TRUE(IRCClientTestPeer::transportTLS(*client));
}

TEST_F(IRCClientIntegrationTest, ReconnectsAfterTheServerDies) {
    velkin::testing::InspIRCd server;
    ASSERT_TRUE(server.start());
    start(server.port(), false);
    ASSERT_TRUE(waitForStatus("connected"));

    server.kill();
    ASSERT_TRUE(waitForStatus("reconnecting"));
    EXPECT_EQ(reports.back().second, "The IRC connection closed. Retrying in 1s.");

    // While the server is down the delays grow.
    loop.advance(1s);
    // This relies on advance having replaced the 1s report with one that carries no error. If the
    // old report were still last, the wait would end at once and the next check would fail on its
    // text.
    ASSERT_TRUE(loop.runUntil([&] { return reports.back().second.has_value(); }));
    EXPECT_TRUE(reports.back().second->ends_with("Retrying in 2s.")) << *reports.back().second;

    // The client keeps dialling the port it was given in start, so the reconnect depends on the
    // restarted server listening there again.
    ASSERT_TRUE(server.start());
    loop.advance(2s);
    ASSERT_TRUE(waitForStatus("connected")) << reports.back().second.value_or("");
    // A completed registration sets the count back to zero, so a later loss would begin again with
    // the short delay.
    EXPECT_EQ(client->attempts(), 0);

    client->stop();
    EXPECT_FALSE(client->connected());
}

}  // namespace
}  // namespace velkin::irc
