#include "core/service/BouncerService.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/StorageRetry.h"
#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"
#include "support/StoreFile.h"
#include "support/FullDiskVFS.h"
#include "support/TempDirectory.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

// Beneath every store of this binary, before the first opens; off, it changes nothing.
velkin::testing::FullDiskVFS& fullDisk = velkin::testing::FullDiskVFS::installed();

constexpr const char* statusNotStored = "Cannot persist network status. Check the bouncer's storage, then reconnect.";

// One network joined to "#velkin" on a scripted server, with its history in a file on a
// disk that a test can make full.
class BouncerServiceStorageRetryTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::TempDirectory folder;
    std::string path = (folder / "history.sqlite3").string();
    velkin::testing::FakeIRCServer server{loop};
    model::NetworkConfiguration config;

    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        config = network("127.0.0.1");
        config.port = server.port();
        config.tls = false;
        config.enabled = true;
        config.channels = {channel("#velkin")};
    }

    void TearDown() override {
        fullDisk.setFull(false);
        BouncerServiceFixture::TearDown();
    }

    const std::string& channelId() const { return config.channels.front().id; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }

    void registerAndJoin() {
        ASSERT_TRUE(server.waitForClient());
        ASSERT_TRUE(server.expectLine("CAP LS 302"));
        server.send("CAP * LS :");
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(server.expectLine("JOIN #velkin"));
        server.send(":velkin!v@h JOIN #velkin");
        ASSERT_TRUE(loop.runUntil([&] {
            const auto state = stateOf(config.id);
            return !state.channels.empty() && state.channels.front().status == model::MembershipStatus::joined;
        }));
    }

    void startConnected() {
        build({config});
        service->startEnabledNetworks();
        registerAndJoin();
    }

    std::vector<std::string> chat() {
        std::vector<std::string> texts;
        for (const auto& line : storedChat(channelId())) texts.push_back(line.text);
        return texts;
    }

    // The server sends a line and waits until it is stored.
    void stores(const std::string& text) {
        server.send(":maya!m@h PRIVMSG #velkin :" + text);
        ASSERT_TRUE(loop.runUntil([&] { return std::ranges::count(chat(), text) == 1; })) << text;
    }

    void failsWhileFull(const std::string& text) {
        fullDisk.setFull(true);
        server.send(":maya!m@h PRIVMSG #velkin :" + text);
        ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::error; }));
        EXPECT_EQ(stateOf(config.id).error, statusNotStored);
    }

    std::vector<std::string> ownStatusLines() {
        std::vector<std::string> texts;
        for (const auto& line : stored(config.id))
            if (line.sender == "Elvane") texts.push_back(line.text);
        return texts;
    }
};

// The disk fills while lines arrive: the line and the status line telling of it cannot be
// stored, so the network stops with the sentence. Each try to start it again writes its
// status line first and ends there while the disk stays full, without a connection to the
// server, on the growing delay; once the disk has room the next try connects, and every
// line stored before and after is there.
TEST_F(BouncerServiceStorageRetryTest, ANetworkStoppedByAFullDiskComesBackOnceTheStoreWrites) {
    startConnected();
    stores("before");
    failsWhileFull("while full");

    const std::vector<platform::Duration> delays = {1s, 2s, 4s};
    for (const auto delay : delays) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        const int refused = fullDisk.refusedWrites();
        loop.advance(delay - 1ms);
        EXPECT_EQ(fullDisk.refusedWrites(), refused) << "no try before its delay";
        loop.advance(1ms);
        EXPECT_GT(fullDisk.refusedWrites(), refused) << "a try wrote its status line";
        EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::error);
        EXPECT_EQ(stateOf(config.id).error, statusNotStored) << "the sentence stays";
    }
    EXPECT_EQ(server.connectionCount(), 1u);

    fullDisk.setFull(false);
    loop.advance(8s);
    registerAndJoin();
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);
    EXPECT_EQ(stateOf(config.id).error, std::nullopt);
    stores("after");
    EXPECT_EQ(chat(), (std::vector<std::string>{"before", "after"}));
    const std::string connecting = "Connecting to " + endpoint() + ".";
    const std::string connected = "Connected to 127.0.0.1 as velkin.";
    EXPECT_EQ(ownStatusLines(), (std::vector<std::string>{connecting, connected, connecting, connected}));
    EXPECT_EQ(server.connectionCount(), 2u);
}

// A network the user disconnects while it waits for the store stays disconnected.
TEST_F(BouncerServiceStorageRetryTest, ANetworkTheUserDisconnectedStaysDisconnected) {
    startConnected();
    failsWhileFull("while full");
    fullDisk.setFull(false);
    auto answered = service->disconnect(config.id);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::idle);
    loop.advance(120s);
    loop.runReady();
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::idle);
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(ownStatusLines().back(), "Disconnected from 127.0.0.1.");
}

// The user reconnects before the try comes: the try is dropped, so the network has one
// connection, not two.
TEST_F(BouncerServiceStorageRetryTest, AReconnectByTheUserReplacesTheWaitingTry) {
    startConnected();
    failsWhileFull("while full");
    fullDisk.setFull(false);
    auto answered = service->connect(config.id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(answered) << answered.error().description;
    registerAndJoin();
    loop.advance(StorageRetry::ceiling);
    stores("after");
    EXPECT_EQ(server.connectionCount(), 2u);
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connected);
}

// Only one line could not be stored (its statement alone was refused) and the status line
// telling of it could: the network shows the line's sentence and starts again by itself
// after a second.
TEST_F(BouncerServiceStorageRetryTest, AConnectionStoppedByALineItCouldNotStoreStartsAgain) {
    startConnected();
    velkin::testing::executeOnFile(path,
                           "CREATE TRIGGER refuse_line BEFORE INSERT ON messages WHEN NEW.text = 'refused' "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    server.send(":maya!m@h PRIVMSG #velkin :refused");
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::error; }));
    const auto error = stateOf(config.id).error;
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Cannot persist incoming messages: ")) << *error;
    EXPECT_EQ(ownStatusLines().back(), *error);
    velkin::testing::executeOnFile(path, "DROP TRIGGER refuse_line");

    loop.advance(1s);
    registerAndJoin();
    stores("after");
    EXPECT_EQ(chat(), std::vector<std::string>{"after"});
}

// A read whose line group a full disk rolls back takes with it the change its inbox of
// invitations saved inside the group: an INVITE's new invitation, or the invitation that the
// server's confirmation of an accepted one removes. Devices are shown the inbox the store
// holds, not one the next start loses.
struct RolledBackInvitation {
    std::string name;
    std::optional<std::string> accepted;  // invited and accepted while the disk has room
    std::string lineWhileFull;
    std::vector<std::string> inbox;  // in memory and on disk afterwards
    friend void PrintTo(const RolledBackInvitation& row, std::ostream* out) { *out << row.name; }
};

class BouncerServiceRolledBackInvitationTest : public BouncerServiceStorageRetryTest,
                                               public ::testing::WithParamInterface<RolledBackInvitation> {
protected:
    static std::vector<std::string> channelsOf(const std::vector<channels::ChannelInvitation>& items) {
        std::vector<std::string> names;
        for (const auto& invitation : items) names.push_back(invitation.channel);
        return names;
    }
};

TEST_P(BouncerServiceRolledBackInvitationTest, TheInboxFollowsTheStore) {
    const auto& row = GetParam();
    startConnected();
    if (row.accepted) {
        server.send(":maya!m@h INVITE velkin " + *row.accepted);
        ASSERT_TRUE(loop.runUntil([&] { return !stateOf(config.id).channelInvitations.empty(); }));
        const auto invitation = stateOf(config.id).channelInvitations.front();
        auto answered = service->respondChannelInvitation({config.id, invitation.id, "join"});
        ASSERT_TRUE(answered) << answered.error().description;
        ASSERT_TRUE(server.expectLine("JOIN " + *row.accepted));
    }

    fullDisk.setFull(true);
    server.send(row.lineWhileFull);
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::error; }));
    const auto saved = store->channelInvitations(config.id);
    ASSERT_TRUE(saved) << saved.error().description;
    EXPECT_EQ(channelsOf(saved->items), row.inbox);
    EXPECT_EQ(channelsOf(stateOf(config.id).channelInvitations), row.inbox);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BouncerServiceRolledBackInvitationTest,
    ::testing::Values(RolledBackInvitation{"AnInvitation", std::nullopt, ":maya!m@h INVITE velkin #lost", {}},
                      RolledBackInvitation{"AnOwnJoin", "#party", ":velkin!v@h JOIN #party", {"#party"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::service
