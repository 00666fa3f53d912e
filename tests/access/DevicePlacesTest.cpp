// How paired devices share the places of the device connection table over the server
// listener, with the real service behind it so that long polls park: devices that hold more
// than their part give way to one that holds less, and a request that gives its place up
// or finds none is still answered.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "access/LocalNetworkControllerTestPeer.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "support/DeviceTLSClient.h"
#include "support/HTTPTestClient.h"
#include "support/TempDirectory.h"

namespace {

using velkin::access::LocalNetworkController;
using velkin::access::LocalNetworkControllerTestPeer;
using velkin::access::ServerConfiguration;
using velkin::platform::base64Encode;
using velkin::platform::Loop;
using velkin::testing::DeviceTLSClient;
using OpenExchange = DeviceTLSClient::OpenExchange;
using namespace std::chrono_literals;

const std::string placesAdminToken = base64Encode(std::string(32, 'a'));

struct PairedPhone {
    std::string id;
    std::string token;
    DeviceTLSClient client;
};

class DevicePlacesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = velkin::store::Store::open(":memory:");
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        auto made = velkin::service::BouncerService::create(*store, loop, false);
        ASSERT_TRUE(made);
        bouncer = std::move(*made);
        controller = std::make_unique<LocalNetworkController>(
            loop, bouncer.get(),
            LocalNetworkController::Options{
                .directory = directory.path(),
                .administratorToken = placesAdminToken,
                .serverConfiguration = ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443},
                // A table of 64: 16 places for connections on their way, as a low open-file
                // limit leaves, and the devices' 48.
                .openFileLimit = LocalNetworkController::reservedDescriptors + 2 * 16,
            });
        auto started = controller->startServer();
        ASSERT_TRUE(started.peek() && *started.peek());
    }

    void TearDown() override {
        controller->shutdown();
        bouncer->shutdown();
        loop.runReady();
        controller.reset();
        bouncer.reset();
        loop.runReady();
    }

    // Device `number` paired through an invitation of its own, connecting from a host of a
    // network of its own.
    PairedPhone pair(int number) {
        auto reply = controller->directInvitation();
        EXPECT_TRUE(reply);
        auto invited = velkin::testing::decodeInvitation(std::string(reply->as_object().at("invitation").as_string()));
        EXPECT_TRUE(invited);
        char id[37];
        std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012d", number);
        PairedPhone phone{id, base64Encode(std::string(31, 'p') + char('0' + number % 64)),
                          DeviceTLSClient{loop, controller->serverListenPort(), invited->certificateDER,
                                          invited->serverName, "127.0.0.1",
                                          "127.0." + std::to_string(number) + ".1"}};
        auto body = boost::json::serialize(boost::json::object{
            {"secret", invited->secret}, {"deviceId", phone.id}, {"deviceName", "Phone"}, {"token", phone.token}});
        auto paired = phone.client.request("POST", "/v2/pair", std::nullopt, body);
        EXPECT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no reply");
        return phone;
    }

    // The newest sync cursor, from a poll answered at once.
    std::string cursor(const PairedPhone& phone) {
        auto reply = phone.client.request("GET", "/v2/sync", phone.token);
        EXPECT_TRUE(reply && reply->status == 200);
        if (!reply) return {};
        return std::string(boost::json::parse(reply->body).at("cursor").as_string());
    }

    // A long poll with the newest cursor, left open.
    OpenExchange openPoll(const PairedPhone& phone, const std::string& newest) {
        return phone.client.start(phone.client.requestBytes("GET", "/v2/sync?cursor=" + newest, phone.token));
    }

    // Once every poll opened is parked or has ended (at its device's end: with its reply
    // read, or closed without one).
    bool settle(const std::vector<OpenExchange>& polls) {
        return loop.runUntil([&] {
            auto ended = std::ranges::count_if(polls, [](const auto& poll) { return poll.finished(); });
            return bouncer->syncJournal().waitingPolls() + std::size_t(ended) == polls.size();
        });
    }

    void park(std::vector<OpenExchange>& polls, const PairedPhone& phone, const std::string& newest) {
        polls.push_back(openPoll(phone, newest));
        ASSERT_TRUE(settle(polls)) << polls.size();
    }

    Loop loop{Loop::Time::manual};
    velkin::testing::TempDirectory directory;
    std::unique_ptr<velkin::store::Store> store;
    std::unique_ptr<velkin::service::BouncerService> bouncer;
    std::unique_ptr<LocalNetworkController> controller;
};

// What a connection that ended got: an HTTP reply, or a close without one.
std::optional<velkin::testing::ParsedReply> replyOf(const OpenExchange& exchange) {
    return velkin::testing::parseReply(exchange.received());
}

TEST_F(DevicePlacesTest, AFifthDeviceIsServedWhileFourOthersKeepSixteenPollsEach) {
    std::vector<PairedPhone> holders;
    for (int number = 1; number <= 4; ++number) holders.push_back(pair(number));
    auto fifth = pair(5);
    std::vector<OpenExchange> polls;
    for (const auto& holder : holders) {
        auto newest = cursor(holder);
        for (int i = 0; i < 16; ++i) park(polls, holder, newest);
    }

    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        auto reply = fifth.client.request("GET", "/v2/device/account", fifth.token);
        if (reply && reply->status == 200) ++answered;
    }
    EXPECT_EQ(answered, 10);
    // The four share the places devices may hold, a quarter each or one less for the poll
    // the fifth took.
    std::size_t held = 0;
    for (const auto& holder : holders) {
        auto count = LocalNetworkControllerTestPeer::authorizedConnectionCount(*controller, holder.id);
        EXPECT_GE(count, 11u) << holder.id;
        EXPECT_LE(count, 12u) << holder.id;
        held += count;
    }
    EXPECT_LE(held, 48u);
    // Every poll that gave its place up got its sync reply, as if its time had come; a poll
    // that would have taken the place of one of its own device's, once that device had its
    // part, was told when to come back.
    for (const auto& poll : polls) {
        if (!poll.finished()) continue;
        auto reply = replyOf(poll);
        ASSERT_TRUE(reply) << "a poll closed without a reply";
        if (reply->status == 503) {
            EXPECT_EQ(reply->header("Retry-After"), "1");
            continue;
        }
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_TRUE(boost::json::parse(reply->body).as_object().contains("cursor")) << reply->body;
    }
}

TEST_F(DevicePlacesTest, ADeviceOverItsShareIsAnsweredAndItsNewestRequestsAreServed) {
    auto phone = pair(1);
    auto newest = cursor(phone);
    std::vector<OpenExchange> polls;
    for (int i = 0; i < 16; ++i) park(polls, phone, newest);
    // A seventeenth poll would take the place of a poll of its own: it is told when to come
    // back instead, and the sixteen stay parked.
    park(polls, phone, newest);
    auto refusedPoll = replyOf(polls.back());
    ASSERT_TRUE(polls.back().finished() && refusedPoll) << "closed without a reply";
    EXPECT_EQ(refusedPoll->status, 503) << refusedPoll->body;
    EXPECT_EQ(refusedPoll->header("Retry-After"), "1");
    polls.pop_back();
    EXPECT_TRUE(std::ranges::none_of(polls, [](const auto& poll) { return poll.finished(); }));
    EXPECT_EQ(LocalNetworkControllerTestPeer::authorizedConnectionCount(*controller, phone.id), 16u);

    // Its other requests are answered meanwhile: the newest is served, its oldest poll gives
    // way and gets its sync reply, as if its time had come, and polls again.
    for (int i = 0; i < 5; ++i) {
        auto account = phone.client.request("GET", "/v2/device/account", phone.token);
        ASSERT_TRUE(account) << i;
        EXPECT_EQ(account->status, 200) << account->body;
        ASSERT_TRUE(loop.runUntil([&] { return polls[i].finished(); })) << i;
        auto answered = replyOf(polls[i]);
        ASSERT_TRUE(answered) << "a poll closed without a reply";
        EXPECT_EQ(answered->status, 200) << answered->body;
        EXPECT_TRUE(boost::json::parse(answered->body).as_object().contains("cursor")) << answered->body;
        polls.push_back(openPoll(phone, newest));
        ASSERT_TRUE(settle(polls)) << i;
    }
    EXPECT_EQ(bouncer->syncJournal().waitingPolls(), 16u);

    // A request still sending its body when it gives its place up is told when to come back.
    const auto partial = phone.client.requestBytes("POST", "/v2/device/name", phone.token, R"({"deviceName":"Kitchen"})");
    auto sending = phone.client.start(partial.substr(0, partial.size() - 3));
    ASSERT_TRUE(loop.runUntil([&] { return polls[5].finished(); }));
    // Fifteen polls are left beside it; sixteen newer requests that are no polls take the
    // places of all of them.
    std::vector<OpenExchange> newer;
    for (int i = 0; i < 16; ++i) newer.push_back(phone.client.start(partial.substr(0, partial.size() - 3)));
    ASSERT_TRUE(loop.runUntil([&] { return sending.finished(); }));
    auto refused = replyOf(sending);
    ASSERT_TRUE(refused) << "closed without a reply";
    EXPECT_EQ(refused->status, 503) << refused->body;
    EXPECT_EQ(refused->header("Retry-After"), "1");
}

// Devices each keeping more long polls than their part of the places, the way a client does:
// polling again at once after a reply, and after a refusal once its Retry-After has passed.
struct PollsOverPart {
    std::string name;
    int devices;
    int pollsEach;
    std::size_t part;
};

void PrintTo(const PollsOverPart& polls, std::ostream* out) { *out << polls.name; }

class DevicePollsOverPartTest : public DevicePlacesTest, public ::testing::WithParamInterface<PollsOverPart> {};

TEST_P(DevicePollsOverPartTest, PollsOverItsPartAreToldToComeBackAndTheParkedOnesStay) {
    const auto& c = GetParam();
    std::vector<PairedPhone> phones;
    std::vector<std::string> cursors;
    for (int number = 1; number <= c.devices; ++number) {
        phones.push_back(pair(number));
        cursors.push_back(cursor(phones.back()));
    }
    struct Poll {
        std::size_t phone;
        OpenExchange exchange;
        // The step at which its client polls again, once the exchange has ended.
        std::optional<int> again;
    };
    std::vector<Poll> polls;
    std::vector<OpenExchange> exchanges;
    auto open = [&](std::size_t phone) {
        exchanges.push_back(openPoll(phones[phone], cursors[phone]));
        return exchanges.back();
    };
    // In turns, so that no device is ever past its part while the others fill theirs.
    for (int round = 0; round < c.pollsEach; ++round)
        for (std::size_t phone = 0; phone < phones.size(); ++phone) {
            polls.push_back({phone, open(phone), std::nullopt});
            ASSERT_TRUE(settle(exchanges)) << round;
        }

    // 9 s of the clock in steps of 250 ms: parked polls time out only at 10 s.
    constexpr int steps = 36;
    const int over = c.devices * c.pollsEach - c.devices * int(c.part);
    int requests = int(polls.size()), refusals = 0, earlyAnswers = 0;
    // What each poll that ended got, and when its client polls again.
    auto readReplies = [&](int step) {
        for (auto& poll : polls) {
            if (!poll.exchange.finished() || poll.again) continue;
            auto reply = replyOf(poll.exchange);
            ASSERT_TRUE(reply) << "a poll closed without a reply";
            if (reply->status == 503) {
                ++refusals;
                EXPECT_EQ(reply->header("Retry-After"), "1");
                poll.again = step + 4;
            } else {
                EXPECT_EQ(reply->status, 200) << reply->body;
                ++earlyAnswers;
                poll.again = step + 1;
            }
        }
    };
    readReplies(0);
    // Bounded, so that polls looping on one another end the run.
    for (int step = 0; step < steps && requests <= 2 * c.devices * c.pollsEach + 4 * steps * over; ++step) {
        for (auto& poll : polls) {
            if (!poll.again || *poll.again > step) continue;
            poll.exchange = open(poll.phone);
            poll.again.reset();
            ++requests;
        }
        ASSERT_TRUE(settle(exchanges)) << step;
        readReplies(step);
        loop.advance(250ms);
    }

    // No parked poll was answered before its time, and each poll over a part was refused
    // about once a second.
    EXPECT_EQ(earlyAnswers, 0);
    EXPECT_GE(refusals, over * (steps / 4));
    EXPECT_LE(requests, c.devices * c.pollsEach + over * (steps / 4 + 1)) << requests << " requests";
    for (const auto& phone : phones)
        EXPECT_EQ(LocalNetworkControllerTestPeer::authorizedConnectionCount(*controller, phone.id), c.part) << phone.id;
    EXPECT_EQ(bouncer->syncJournal().waitingPolls(), std::size_t(c.devices) * c.part);
}

INSTANTIATE_TEST_SUITE_P(Polls, DevicePollsOverPartTest,
                         ::testing::Values(PollsOverPart{"OneDeviceWithSeventeen", 1, 17, 16},
                                           PollsOverPart{"FourDevicesWithThirteenEach", 4, 13, 12}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DevicePlacesTest, ADeviceFindingEveryPlaceHeldByOneEachIsToldWhenToComeBack) {
    constexpr int holders = 48;
    std::vector<PairedPhone> phones;
    std::vector<OpenExchange> polls;
    for (int number = 1; number <= holders + 1; ++number) phones.push_back(pair(number));
    for (int number = 0; number < holders; ++number) park(polls, phones[number], cursor(phones[number]));
    ASSERT_EQ(bouncer->syncJournal().waitingPolls(), std::size_t(holders));

    auto reply = phones.back().client.request("GET", "/v2/device/account", phones.back().token);
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 503) << reply->body;
    EXPECT_EQ(reply->header("Retry-After"), "1");
    // Nobody held more than one, so nobody gave way.
    EXPECT_TRUE(std::ranges::none_of(polls, [](const auto& poll) { return poll.finished(); }));
}

}  // namespace
