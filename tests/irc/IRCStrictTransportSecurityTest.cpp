/*
 * Tests IRC strict transport security from the single advertisement up to whole connections.
 * Advertisements are parsed into a port and a duration, policies are kept per normalised host in a
 * JSON file, and the client consults them before it connects. Plaintext advertisements only move a
 * connection to TLS, while those received over TLS record, renew or remove a policy. The client
 * tests run between a plaintext and a TLS fake server that share one event loop with manual time,
 * and the last test uses a real InspIRCd when one is installed.
 */
#include "core/irc/IRCStrictTransportSecurity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/irc/IRCClient.h"
#include "core/irc/IRCTransport.h"
#include "irc/IRCClientTestPeer.h"
#include "irc/IRCTLSFixture.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;
using Advertisement = IRCStrictTransportSecurity::Advertisement;

// Boost.JSON 1.81 reads a double back to within one unit in the last place, not always
// exactly: expiries read from the file are compared to that precision, the rest exactly.
void expectSamePolicies(const IRCStrictTransportSecurity& read, const IRCStrictTransportSecurity& held) {
    // The loop below walks both stores in step and checks only the first for its end, so the sizes
    // have to agree before it starts. A failed ASSERT leaves just this helper, not the calling
    // test.
    ASSERT_EQ(read.policies().size(), held.policies().size());
    for (auto a = read.policies().begin(), b = held.policies().begin(); a != read.policies().end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.id, b->second.id);
        EXPECT_EQ(a->second.port, b->second.port);
        EXPECT_EQ(a->second.duration, b->second.duration);
        EXPECT_DOUBLE_EQ(a->second.expires, b->second.expires);
    }
}

// Held as std::string because the status checks compare against a std::optional<std::string>.
const std::string unreadable(IRCStrictTransportSecurity::unreadableText);
const std::string unsaved(IRCStrictTransportSecurity::unsavedText);

TEST(IRCStrictTransportSecurityTest, AdvertisementValues) {
    // An empty optional means the value is refused as a whole. An empty Advertisement means it was
    // valid but gave neither a port nor a duration.
    struct Case {
        std::string value;
        std::optional<Advertisement> expected;
    };
    // Known keys may appear once, even with equal values, while unknown ones may repeat and empty
    // items are skipped. Numbers are digits only: "00443" is read as 443, but a sign or a space is
    // refused. 18446744073709551615 is the largest 64-bit value, and one more is refused rather
    // than wrapped.
    const std::vector<Case> cases = {
        {"", Advertisement{}},
        {"port=6697", Advertisement{6697, std::nullopt}},
        {"duration=300", Advertisement{std::nullopt, 300}},
        {"port=6697,duration=0,preload", Advertisement{6697, 0}},
        {"preload=anything,duration=18446744073709551615", Advertisement{std::nullopt, UINT64_MAX}},
        {"other=1,other=2,,port=00443", Advertisement{443, std::nullopt}},
        {"Port=1,PORT=x", Advertisement{}},  // keys are case-sensitive: unknown ones are ignored
        {"port=1,port=1", std::nullopt},
        {"duration=5,duration=5", std::nullopt},
        {"preload,preload", std::nullopt},
        {"port=0", std::nullopt},
        {"port=65536", std::nullopt},
        {"port=99999999999999999999", std::nullopt},
        {"port=+6697", std::nullopt},
        {"port= 6697", std::nullopt},
        {"port=", std::nullopt},
        {"port", std::nullopt},
        {"duration", std::nullopt},
        {"duration=-1", std::nullopt},
        {"duration=18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Advertisement::parse(c.value), c.expected) << c.value;
}

TEST(IRCStrictTransportSecurityTest, HostsAreNormalised) {
    EXPECT_EQ(IRCStrictTransportSecurity::normalizedHost("IRC.Example.ORG."), "irc.example.org");
    // Only one trailing dot is dropped, so a host written with two keeps one.
    EXPECT_EQ(IRCStrictTransportSecurity::normalizedHost("irc.example.org.."), "irc.example.org.");
}

class STSFileTest : public ::testing::Test {
protected:
    // Declared before the path, whose initialiser uses it: members are initialised in the order of
    // declaration.
    velkin::testing::TempDirectory folder;
    std::string path = (folder / "history.sqlite3.sts.json").string();

    // The temporary stream closes at the end of the statement, so the content is written out
    // before a test opens the store. Each call replaces what the file held.
    void write(const std::string& content) { std::ofstream(path) << content; }
    // Puts a valid id before the given fields, which are raw JSON members. That way a test can
    // leave out or spoil exactly one of them.
    static std::string entry(const std::string& fields) {
        return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)" + fields + "}";
    }
};

TEST_F(STSFileTest, RefusesInvalidFilesAtStart) {
    // An expiry of 1.5 seconds after the start of 2001 is long past, yet it is valid in a file.
    const std::string good = R"("port":6697,"duration":60,"expires":1.5)";
    // Each text breaks one rule: the top level must be an object, the host normalised and not
    // empty, the port from 1 to 65535, the duration above 0, and all four fields present with the
    // right type.
    const std::vector<std::string> refused = {
        "not json",
        "[]",
        R"({"IRC.example.org":)" + entry(good) + "}",
        R"({"irc.example.org.":)" + entry(good) + "}",
        R"({"":)" + entry(good) + "}",
        R"({"irc.example.org":)" + entry(R"("port":0,"duration":60,"expires":1)") + "}",
        R"({"irc.example.org":)" + entry(R"("port":65536,"duration":60,"expires":1)") + "}",
        R"({"irc.example.org":)" + entry(R"("port":6697,"duration":0,"expires":1)") + "}",
        R"({"irc.example.org":)" + entry(R"("port":6697,"expires":1)") + "}",
        R"({"irc.example.org":)" + entry(R"("port":6697,"duration":60)") + "}",
        R"({"irc.example.org":{"port":6697,"duration":60,"expires":1}})",
        R"({"irc.example.org":)" + entry(R"("port":6697,"duration":60,"expires":"soon")") + "}",
    };
    for (const auto& content : refused) {
        write(content);
        auto store = IRCStrictTransportSecurity::open(path);
        // A file that cannot be understood is an error and not an empty store. Starting empty
        // would forget the policies and let those hosts be reached in plaintext again.
        ASSERT_FALSE(store) << content;
        EXPECT_EQ(store.error().status, 500);
        EXPECT_EQ(store.error().description, unreadable);
    }
    // The normalised key, an expired entry and unknown keys are fine.
    write(R"({"irc.example.org":)" + entry(good + R"(,"extra":true)") + "}");
    auto store = IRCStrictTransportSecurity::open(path);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->policies().size(), 1u);
    EXPECT_EQ(store->policies().at("irc.example.org").port, 6697);
    // policies() lists everything held, expired or not, while policy() gives only what is in force
    // at the time passed in. It also normalises the host, so the spelling is not why nothing is
    // found here.
    EXPECT_FALSE(store->policy("IRC.EXAMPLE.ORG.", std::chrono::system_clock::now()));
}

TEST_F(STSFileTest, SavesPrivatelyAndReadsBack) {
    auto store = IRCStrictTransportSecurity::open(path);
    ASSERT_TRUE(store);
    // A file that does not exist yet is no error: the store starts empty, and the file appears
    // with the first save.
    EXPECT_TRUE(store->policies().empty());
    const auto now = std::chrono::system_clock::now();
    // The duration is the largest 64-bit value, about 1.8e19 seconds, and the expiry is set to
    // match.
    IRCStrictTransportSecurity::Policy policy{platform::UUID::random(), 6697, UINT64_MAX,
                                              IRCStrictTransportSecurity::secondsSince2001(now) + 1.8e19};
    ASSERT_TRUE(store->save({{"irc.example.org", policy}}));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The longest duration lies far in the future rather than wrapping into the past.
    EXPECT_TRUE(store->policy("irc.example.org", now));

    auto reread = IRCStrictTransportSecurity::open(path);
    ASSERT_TRUE(reread);
    expectSamePolicies(*reread, *store);

    // A connection that recorded a replaced policy must not bring it back.
    auto stale = policy;
    // The id ties a policy to the connection that recorded it. With another id the call still
    // succeeds but changes nothing, although it is made ten seconds later.
    stale.id = platform::UUID::random();
    ASSERT_TRUE(store->disconnected("irc.example.org", stale, now + 10s));
    EXPECT_EQ(store->policies().at("irc.example.org"), policy);
    // With the matching id the expiry becomes the given time plus the duration passed in. The
    // result is 60 seconds from now although the stored duration is the largest possible, so the
    // caller's copy supplies that number.
    ASSERT_TRUE(store->disconnected("irc.example.org", {policy.id, 6697, 60, 0}, now));
    EXPECT_DOUBLE_EQ(store->policies().at("irc.example.org").expires,
                     IRCStrictTransportSecurity::secondsSince2001(now) + 60);
}

TEST_F(STSFileTest, AFailedSaveKeepsThePolicies) {
    // Opening works because a missing file counts as empty. Saving cannot, as the folder around it
    // does not exist.
    auto store = IRCStrictTransportSecurity::open((folder / "missing" / "x.sts.json").string());
    ASSERT_TRUE(store);
    auto saved = store->save({{"irc.example.org", {platform::UUID::random(), 6697, 60, 1}}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().description, unsaved);
    // The policies in memory change only once the file is written, so the two cannot drift apart
    // after a failed save.
    EXPECT_TRUE(store->policies().empty());
    // The failed save neither created the missing folder nor left a partial file behind.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// A client between a plaintext server and a TLS server on 127.0.0.1 whose certificate a
// throw-away authority signed; the client trusts only that authority.
class STSClientTest : public IRCTLSFixture {
protected:
    // A constructor cannot use ASSERT, which returns from the function, so a failed open leaves
    // the store null for SetUp to report.
    STSClientTest() {
        auto opened = IRCStrictTransportSecurity::open(path);
        if (opened) store = std::make_shared<IRCStrictTransportSecurity>(std::move(*opened));
    }

    std::string path = (folder / "history.sqlite3.sts.json").string();
    velkin::testing::FakeIRCServer plain{loop};
    // Handed to the client in start(). A test that needs another store has to replace this one
    // before that call.
    std::shared_ptr<IRCStrictTransportSecurity> store;
    std::unique_ptr<IRCClient> client;
    // Every status in the order it arrived, with its error if it had one, so back() is the state
    // the client ended in.
    std::vector<std::pair<std::string, std::optional<std::string>>> statuses;

    // A fatal failure here keeps the test body from running, so the tests can use the store
    // without checking it.
    void SetUp() override {
        IRCTLSFixture::SetUp();
        ASSERT_TRUE(store);
    }

    void start(bool useTLS) {
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = useTLS ? secure->port() : plain.port();
        config.tls = useTLS;
        config.nick = "velkin";
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onStatus = [this](const irc::StatusChange& event) { const auto& status = event.status; const auto& error = event.error; statuses.emplace_back(model::wireName(status), error); };
        client = std::make_unique<IRCClient>(std::move(config), loop, tls, std::nullopt, std::move(callbacks), store);
        client->connect();
    }

    // The server answers the client's capability request with `listing`.
    static void offer(velkin::testing::FakeIRCServer& server, const std::string& listing) {
        // Reading the request here takes it off the server's queue, so a test's next nextLine()
        // gives whatever the client sent after the listing.
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(listing);
    }

    // Returns a copy, so a test can keep an earlier policy and compare it after the store has
    // replaced it. Expired policies are returned too.
    std::optional<IRCStrictTransportSecurity::Policy> stored() const {
        auto found = store->policies().find("127.0.0.1");
        if (found == store->policies().end()) return std::nullopt;
        return found->second;
    }
};

TEST_F(STSClientTest, APlaintextAdvertisementMovesTheConnectionToTLS) {
    start(false);
    offer(plain, ":irc.test CAP * LS :multi-prefix sts=duration=300,port=" + std::to_string(secure->port()) +
                     ",preload");
    // Dropped at once: no QUIT, no identity in the clear, no reply to the listing.
    EXPECT_EQ(plain.nextLine(), std::nullopt);
    EXPECT_EQ(plain.transcript(), std::vector<std::string>{"CAP LS 302"});

    ASSERT_TRUE(secure->waitForClient());
    // Negotiation starts from the beginning on the new connection. Nothing learnt in plaintext is
    // carried over except the port.
    EXPECT_EQ(secure->nextLine(), "CAP LS 302");
    EXPECT_TRUE(IRCClientTestPeer::transportTLS(*client));
    EXPECT_EQ(IRCClientTestPeer::transportPort(*client), secure->port());
    // A plaintext duration is no policy.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(STSClientTest, PlaintextAdvertisementsWithoutAPortAreIgnored) {
    start(false);
    offer(plain, ":irc.test CAP * LS :sts=duration=300");
    // Without a port there is nowhere to move to, so the client registers on the plaintext
    // connection as usual.
    EXPECT_TRUE(plain.expectPrefix("NICK velkin"));
    EXPECT_FALSE(IRCClientTestPeer::transportTLS(*client));
    // A user's line cannot redirect the connection, nor can two tokens or a prefixed one.
    const std::string port = std::to_string(secure->port());
    plain.send(":mallory!m@host CAP velkin NEW :sts=port=" + port);
    plain.send(":irc.test CAP velkin NEW :sts=port=" + port + " sts=port=" + port);
    plain.send(":irc.test CAP velkin NEW :draft/sts=port=" + port);
    // Serves as a marker: the PONG shows that the client has worked through the three lines before
    // it, so a connection count of one means that none of them caused a move.
    plain.send("PING :still-here");
    EXPECT_TRUE(plain.expectLine("PONG :still-here"));
    EXPECT_EQ(plain.connectionCount(), 1u);
}

TEST_F(STSClientTest, TLSAdvertisementsRecordRenewAndRemoveThePolicy) {
    start(true);
    offer(*secure, ":irc.test CAP * LS :sts=duration=300");
    ASSERT_TRUE(secure->expectPrefix("NICK velkin"));
    auto first = stored();
    ASSERT_TRUE(first);
    // The listing gave no port. The policy takes the one this TLS connection is using.
    EXPECT_EQ(first->port, secure->port());
    EXPECT_EQ(first->duration, 300u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The same duration on the same port keeps the id and refreshes the expiry.
    loop.advance(10s);
    secure->send(":irc.test CAP velkin NEW :sts=duration=300");
    // As in the plaintext test, the PONG shows that the advertisement before it has been handled
    // and the store can be inspected.
    secure->send("PING :a");
    ASSERT_TRUE(secure->expectLine("PONG :a"));
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->id, first->id);
    EXPECT_GT(stored()->expires, first->expires);

    // A port on TLS is ignored; another duration is a new policy.
    secure->send(":irc.test CAP velkin NEW :sts=port=1");
    // Going from 300 to 600 seconds gives the policy a new id, which also keeps a connection that
    // recorded the old one from changing it when it ends.
    secure->send(":irc.test CAP velkin NEW :sts=duration=600");
    secure->send("PING :b");
    ASSERT_TRUE(secure->expectLine("PONG :b"));
    ASSERT_TRUE(stored());
    EXPECT_NE(stored()->id, first->id);
    EXPECT_EQ(stored()->duration, 600u);

    // The file holds what memory holds, and a restart connects with TLS at once.
    auto reread = IRCStrictTransportSecurity::open(path);
    ASSERT_TRUE(reread);
    expectSamePolicies(*reread, *store);

    // A duration of 0 withdraws the policy. It has to go from the file as well, or a restart would
    // bring it back.
    secure->send(":irc.test CAP velkin NEW :sts=duration=0");
    secure->send("PING :c");
    ASSERT_TRUE(secure->expectLine("PONG :c"));
    EXPECT_FALSE(stored());
    reread = IRCStrictTransportSecurity::open(path);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->policies().empty());
}

TEST_F(STSClientTest, TheEndOfAConnectionPushesTheExpiry) {
    start(true);
    offer(*secure, ":irc.test CAP * LS :sts=duration=300");
    ASSERT_TRUE(secure->expectPrefix("NICK velkin"));
    auto recorded = stored();
    ASSERT_TRUE(recorded);
    loop.advance(20s);  // within the registration time limit
    client->stop();
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->id, recorded->id);
    // The expiry now counts from the end of the connection: 20 seconds passed after recording, so
    // end plus 300 lies 20 seconds beyond the first expiry.
    EXPECT_NEAR(stored()->expires - recorded->expires, 20, 0.5);
}

// Reconnecting without the pushed expiry on disk could later fall back to plaintext: a
// failed save at the end of a connection stops the client instead of retrying.
TEST_F(STSClientTest, AFailedSaveAtTheEndOfAConnectionStopsTheClient) {
    const auto inner = folder / "policies";
    std::filesystem::create_directories(inner);
    // The folder exists at this point, so the policy recorded during the connection is saved
    // normally. Only the save at the end is meant to fail.
    store = std::make_shared<IRCStrictTransportSecurity>(
        *IRCStrictTransportSecurity::open((inner / "x.sts.json").string()));
    start(true);
    offer(*secure, ":irc.test CAP * LS :sts=duration=300");
    ASSERT_TRUE(secure->expectPrefix("NICK velkin"));
    ASSERT_EQ(store->policies().size(), 1u);
    // Taking the folder away between the two saves makes the second one fail. The server then
    // drops the connection, which is what triggers it.
    std::filesystem::remove_all(inner);
    secure->disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return !client->enabled(); }));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), (std::pair<std::string, std::optional<std::string>>{"error", unsaved}));
    // Gives a reconnect ample time to happen. The count below must still be the one connection
    // from the start.
    loop.advance(60s);
    EXPECT_EQ(secure->connectionCount(), 1u);
}

TEST_F(STSClientTest, APolicyInForceWinsOverTheConfiguration) {
    const auto now = loop.wallNow();
    // The expiry is based on the loop's own clock, which the client lives by, and lies 300 seconds
    // ahead, so the policy is in force when the client connects.
    ASSERT_TRUE(store->save({{"127.0.0.1",
                              {platform::UUID::random(), secure->port(), 300,
                               IRCStrictTransportSecurity::secondsSince2001(now) + 300}}}));
    start(false);
    ASSERT_TRUE(secure->waitForClient());
    EXPECT_EQ(secure->nextLine(), "CAP LS 302");
    EXPECT_TRUE(IRCClientTestPeer::transportTLS(*client));
    EXPECT_EQ(IRCClientTestPeer::transportPort(*client), secure->port());
    // The plaintext server was never contacted, so the policy was applied before the first
    // connection and not as a move after it.
    EXPECT_EQ(plain.connectionCount(), 0u);
}

TEST_F(STSClientTest, AFailedSaveEndsTheNetwork) {
    store = std::make_shared<IRCStrictTransportSecurity>(
        *IRCStrictTransportSecurity::open((folder / "missing" / "x.sts.json").string()));
    start(true);
    offer(*secure, ":irc.test CAP * LS :sts=duration=300");
    // The QUIT comes where NICK would have, so the client gives up before it registers. It does
    // not carry on with a policy that exists only in memory.
    EXPECT_EQ(secure->nextLine(), "QUIT :Client disconnected");
    EXPECT_FALSE(client->enabled());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), (std::pair<std::string, std::optional<std::string>>{"error", unsaved}));
}

// A real InspIRCd advertising a policy for "localhost": a network configured in plaintext
// moves to TLS by itself, the policy reaches the file, and the next client of the network
// (after a restart, from the file alone) connects with TLS at once.
TEST(STSInspIRCdTest, APlaintextNetworkMovesToTLSAndStaysThere) {
    if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    velkin::testing::InspIRCd server({.tls = true, .stsDuration = 300});
    ASSERT_TRUE(server.start());
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    // SSL_CERT_FILE names the authorities OpenSSL trusts by default. It is set only around this
    // call, so the context has to load them while it is being made.
    auto tls = TLSClientContext::make();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(tls);
    velkin::testing::TempDirectory folder;
    const std::string path = (folder / "history.sqlite3.sts.json").string();
    platform::Loop loop{platform::Loop::Time::manual};

    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "localhost";
    config.port = server.port();
    config.tls = false;
    config.nick = "velkin";
    // Each call builds a new client from the same plaintext configuration. Only the store passed
    // in can make the second one behave differently from the first.
    auto connectOnce = [&](const std::shared_ptr<IRCStrictTransportSecurity>& store) {
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        auto client = std::make_unique<IRCClient>(config, loop, *tls, std::nullopt, std::move(callbacks), store);
        client->connect();
        return client;
    };

    auto store = std::make_shared<IRCStrictTransportSecurity>(*IRCStrictTransportSecurity::open(path));
    auto client = connectOnce(store);
    // Registration is reached only after the move, so the TLS checks that follow describe the
    // second connection.
    ASSERT_TRUE(loop.runUntil([&] { return client->registered(); }));
    EXPECT_TRUE(IRCClientTestPeer::transportTLS(*client));
    EXPECT_EQ(IRCClientTestPeer::transportPort(*client), server.tlsPort());
    ASSERT_EQ(store->policies().count("localhost"), 1u);
    EXPECT_EQ(store->policies().at("localhost").port, server.tlsPort());
    EXPECT_EQ(store->policies().at("localhost").duration, 300u);
    client->stop();
    // The first client is gone before the file is read again, so the expiry it pushed on stopping
    // is already in there.
    client.reset();

    auto restarted = std::make_shared<IRCStrictTransportSecurity>(*IRCStrictTransportSecurity::open(path));
    client = connectOnce(restarted);
    // Checked before the loop has run at all: connect() itself already picks TLS and the stored
    // port, with no plaintext attempt first.
    EXPECT_TRUE(IRCClientTestPeer::transportTLS(*client));
    EXPECT_EQ(IRCClientTestPeer::transportPort(*client), server.tlsPort());
    ASSERT_TRUE(loop.runUntil([&] { return client->registered(); }));
    client->stop();
}

}  // namespace
}  // namespace velkin::irc
