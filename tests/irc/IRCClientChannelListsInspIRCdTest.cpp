// Access lists and the channel directory against a real InspIRCd, with a second user who
// owns the channels, fills their lists and makes the client an operator.

#include <algorithm>

#include <gtest/gtest.h>

#include "IRCClientTestPeer.h"
#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/platform/JSON.h"
#include "support/IRCClientRecorder.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"

namespace velkin::irc {
namespace {

using velkin::testing::InspIRCd;
using velkin::testing::IRCTestUser;
using channels::ChannelListMode;

// Checks access lists, the removal of an entry and the channel directory against a running server
// and not scripted replies. A second user, peer, prepares the channels before startClient connects
// the client under test, and later gives it operator rights. Two connections are involved, so an
// echo seen by peer does not mean the client has seen the same line; where that matters, the test
// waits on the client's own state. The client fills the shared directory, and the test reads its
// pages from there.
constexpr const char* listsID = "44444444-4444-4444-8444-444444444444";
constexpr const char* networkID = "5b0e8b9c-1f7a-4c1e-9d55-0a8f3c2b7e61";

class IRCClientChannelListsInspIRCdTest : public ::testing::Test {
protected:
    // Skips where the server is not installed. The peer is connected here, but the client is not:
    // the test starts it once the channels have their modes and lists.
    void SetUp() override {
        if (!InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
        server = std::make_unique<InspIRCd>(InspIRCd::Options{});
        ASSERT_TRUE(server->start());
        peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer"});
        ASSERT_TRUE(peer->connect(server->port()));
    }

    // The peer, the directory and the client are built on this loop. Declared before them, it is
    // destroyed after them.
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<InspIRCd> server;
    std::unique_ptr<IRCTestUser> peer;
    // Shared with the client, which fills it, so the test can read pages without asking the
    // client.
    std::shared_ptr<channels::ChannelDirectory> directory =
        std::make_shared<channels::ChannelDirectory>(networkID, loop);
    std::unique_ptr<IRCClient> client;
    std::vector<std::string> activities;

    // Waits until peer sees the given text come back, which shows that the server has applied the
    // line. Each step thus builds on a finished one.
    void peerSends(const std::string& line, std::string_view echo) {
        peer->send(line);
        ASSERT_TRUE(peer->waitForLine([&](std::string_view l) { return l.find(echo) != l.npos; })) << line;
    }

    // Called after peer has locked #lists, so the configured channel carries the same key,
    // "sekrit", without which the join would be refused. Channel activity is recorded as text for
    // the test to wait on.
    void startClient() {
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onActivity = [this](const irc::ChannelActivity& event) {
            const auto& text = event.text;
            activities.push_back(text);
            return Status{};
        };
        model::NetworkConfiguration config;
        config.id = networkID;
        config.host = "127.0.0.1";
        config.port = server->port();
        config.tls = false;
        config.nick = "velkin";
        config.channels = {{listsID, "#lists", true, "sekrit"}};
        client = std::make_unique<IRCClient>(config, loop, nullptr, std::nullopt, std::move(callbacks), nullptr,
                                             nullptr, directory);
        client->connect();
    }

    // True once the client itself knows that it may change modes. Before the channel has a
    // membership the answer is false, so it can be polled from the start.
    bool operating() {
        auto* membership = client->membershipWithID(listsID);
        return membership && IRCClientTestPeer::management(*client, *membership).canManageModes;
    }

    // The result lives in shared storage, so the callback has a valid place to write to even if it
    // fires after this function has returned. An empty optional means that no answer came, as
    // distinct from an answer that is an error.
    template <class T>
    std::optional<Result<T>> await(Future<T> future) {
        auto result = std::make_shared<std::optional<Result<T>>>();
        future.onSettled([result](Result<T> value) { *result = std::move(value); });
        loop.runUntil([&] { return result->has_value(); });
        return std::move(*result);
    }

    // Reads one access list and returns its masks in the order given. A failed or missing answer
    // is recorded as a test failure and yields an empty list.
    std::vector<std::string> masks(ChannelListMode mode, bool refresh = false) {
        auto rows = await(client->channelBans({networkID, listsID, refresh, mode}));
        std::vector<std::string> out;
        if (!rows || !*rows) {
            ADD_FAILURE() << (rows ? (*rows).error().description : "no answer");
            return out;
        }
        for (const auto& row : **rows) {
            // Peer set every entry, so its nickname must open the setter, whatever the server
            // appends to it. The time is in the form 2023-11-14T22:13:20Z, which is 20 characters.
            EXPECT_TRUE(row.setBy && row.setBy->starts_with("peer")) << row.mask;
            EXPECT_TRUE(row.setAt && row.setAt->size() == 20 && row.setAt->ends_with("Z")) << row.mask;
            out.push_back(row.mask);
        }
        return out;
    }
};

TEST_F(IRCClientChannelListsInspIRCdTest, ReadsRemovesAndListsAgainstTheServer) {
    // Peer joins first: whoever creates a channel becomes its operator, which the MODE lines below
    // need.
    ASSERT_TRUE(peer->join("#lists"));
    peerSends("MODE #lists +k sekrit", "MODE #lists +k");
    peerSends("TOPIC #lists :about lists", "TOPIC #lists");
    // Set with zed before Alpha, while the list is expected back sorted with Alpha first.
    peerSends("MODE #lists +bb zed!*@* Alpha!*@*", "MODE #lists +bb");
    peerSends("MODE #lists +e friend!*@*", "MODE #lists +e");
    peerSends("MODE #lists +I guest!*@*", "MODE #lists +I");
    ASSERT_TRUE(peer->join("#open"));
    peerSends("TOPIC #open :open talk", "TOPIC #open");

    startClient();
    ASSERT_TRUE(loop.runUntil([&] {
        auto* membership = client->membershipWithID(listsID);
        return membership && membership->status == model::MembershipStatus::joined;
    }));
    // Peer's echo shows that the server made the change, but the client hears of it on its own
    // connection. Asking for a list before operating() holds could be refused for lack of rights.
    peerSends("MODE #lists +o velkin", "MODE #lists +o");
    ASSERT_TRUE(loop.runUntil([&] { return operating(); }));

    EXPECT_EQ(masks(ChannelListMode::ban), (std::vector<std::string>{"Alpha!*@*", "zed!*@*"}));
    EXPECT_EQ(masks(ChannelListMode::exception), std::vector<std::string>{"friend!*@*"});
    EXPECT_EQ(masks(ChannelListMode::inviteException), std::vector<std::string>{"guest!*@*"});

    // Another operator's ban drops the cached list.
    peerSends("MODE #lists +b new!*@*", "MODE #lists +b");
    // Waits until the client has reported the ban. Asked earlier, it could still answer from the
    // cached list of two entries.
    ASSERT_TRUE(loop.runUntil([&] {
        return std::ranges::any_of(activities, [](const std::string& a) { return a.find("+b new!*@*") != a.npos; });
    }));
    EXPECT_EQ(masks(ChannelListMode::ban), (std::vector<std::string>{"Alpha!*@*", "new!*@*", "zed!*@*"}));

    auto body = platform::json::parse(std::string(R"({"networkId":")") + networkID + R"(","conversationId":")" +
                                      listsID + R"(","action":"removeBan","mask":"zed!*@*"})");
    // The mask has to be an entry of the loaded ban list, which the read just above ensures. The
    // list read afterwards must no longer hold zed, although no refresh is asked for.
    auto removal = await(client->manageChannel(*model::ChannelManagementRequest::fromJSON(*body)));
    ASSERT_TRUE(removal && *removal) << (removal ? removal->error().description : "no answer");
    EXPECT_EQ(masks(ChannelListMode::ban), (std::vector<std::string>{"Alpha!*@*", "new!*@*"}));

    auto first = client->startChannelDirectory(false);
    ASSERT_TRUE(first) << first.error().description;
    // The listing arrives over time, so its rows are read once the status says complete.
    ASSERT_TRUE(
        loop.runUntil([&] { return directory->page(std::nullopt)->status == channels::DirectoryStatus::complete; }));
    auto all = directory->page(std::nullopt);
    ASSERT_EQ(all->channels.size(), 2u);
    for (const auto& row : all->channels) {
        // The server puts modes in front of the topic, and the key could come along with them, so
        // no row may contain it.
        EXPECT_EQ(row.topic.find("sekrit"), std::string::npos) << row.topic;
        if (row.name == "#lists") {
            EXPECT_NE(row.topic.find("about lists"), std::string::npos) << row.topic;
        }
    }
    // The search is in capitals and must still find "#open". It names the request it belongs to,
    // taken from the start of the listing.
    auto searched = directory->page(channels::ChannelDirectoryQuery{
        networkID, first->requestId, "OPEN", channels::ChannelDirectoryQuery::Sort::name, 0, 1});
    ASSERT_TRUE(searched);
    ASSERT_EQ(searched->channels.size(), 1u);
    EXPECT_EQ(searched->channels[0].name, "#open");
    EXPECT_EQ(searched->channels[0].users, 1);
    // InspIRCd puts the channel's modes in front: "[+nt] open talk".
    EXPECT_TRUE(searched->channels[0].topic.ends_with("open talk")) << searched->channels[0].topic;
    // Asks for one row of the two without a search text: more rows must be announced, and by name
    // "#lists" comes before "#open".
    auto paged = directory->page(channels::ChannelDirectoryQuery{
        networkID, first->requestId, "", channels::ChannelDirectoryQuery::Sort::name, 0, 1});
    EXPECT_TRUE(paged->hasMore);
    EXPECT_EQ(paged->channels[0].name, "#lists");
}

}  // namespace
}  // namespace velkin::irc
