// A channel in churn on a real InspIRCd while the server refuses the device's lines in it
// (+M, +m, a ban on us) and drops repeated ones without a word (+E): velkin's roster and
// membership stay the server's, every line the others say is stored, no delivered line is
// ever "failed" and every "failed" one was refused; with labeled-response each refused line
// is "failed". The same with and without labeled-response.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/irc/IRCWritePacer.h"
#include "core/store/Store.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using velkin::testing::IRCTestUser;

enum class Labels : bool { without, with };

void PrintTo(Labels labels, std::ostream* out) { *out << (labels == Labels::with ? "labels" : "noLabels"); }

velkin::testing::InspIRCd::Options churnServer(Labels labels) {
    velkin::testing::InspIRCd::Options options{.withModules = {"services_account", "repeat", "delaymsg"}};
    if (labels == Labels::without) options.withoutModules = {"ircv3_labeledresponse"};
    return options;
}

class BouncerServiceRefusalChurnInspIRCdTest : public testing::BouncerServiceInspIRCdFixture,
                                               public ::testing::WithParamInterface<Labels> {
protected:
    BouncerServiceRefusalChurnInspIRCdTest() : BouncerServiceInspIRCdFixture(churnServer(GetParam())) {}

    // Users who see their own lines echoed, so that a test knows the server took them.
    std::unique_ptr<IRCTestUser> user(std::string nick) {
        auto made = std::make_unique<IRCTestUser>(
            loop, IRCTestUser::Options{.nick = nick, .username = nick, .capabilities = "echo-message"});
        EXPECT_TRUE(made->connect(server.port()));
        return made;
    }

    // The channel's members as the server lists them to `asker`: nickname and highest prefix.
    std::map<std::string, std::string> serverNames(IRCTestUser& asker) {
        std::map<std::string, std::string> names;
        asker.send("NAMES #churn");
        while (true) {
            auto reply = asker.waitForMessage(
                [](const model::IRCMessage& m) { return m.command == "353" || m.command == "366"; });
            if (!reply || reply->command == "366") return names;
            std::string_view list = reply->parameters.back();
            while (!list.empty()) {
                const auto end = std::min(list.find(' '), list.size());
                std::string_view entry = list.substr(0, end);
                list.remove_prefix(std::min(end + 1, list.size()));
                if (entry.empty()) continue;
                const auto nick = entry.find_first_not_of("~&@%+");
                names[std::string(entry.substr(nick))] = std::string(entry.substr(0, std::min<std::size_t>(nick, 1)));
            }
        }
    }

    // Adds the server as a network and joins `name` on it; gives the channel's id once joined.
    std::string joinedChannel(const std::string& networkId, const std::string& name) {
        EXPECT_TRUE(service->join(channels::JoinRequest{networkId, name, std::nullopt}));
        std::string channelId;
        EXPECT_TRUE(loop.runUntil([&] {
            for (const auto& channel : stateOf(networkId).channels)
                if (channel.name == name && channel.status == model::MembershipStatus::joined) channelId = channel.id;
            return !channelId.empty();
        })) << name;
        return channelId;
    }

    // A private conversation the peer opens, for the marks that say velkin has read everything;
    // the greeting is a text the test says nowhere else, since the peer sees its own line echoed.
    std::string conversationWith(IRCTestUser& peer, const std::string& networkId, const std::string& greeting) {
        peer.say("velkin", greeting);
        std::string conversation;
        EXPECT_TRUE(loop.runUntil([&] {
            const auto direct = stateOf(networkId).directMessages;
            if (!direct.empty()) conversation = direct[0].id;
            return !conversation.empty();
        }));
        return conversation;
    }

    // A line of the device, settled; gives its id, 0 when it was not taken.
    std::int64_t send(const std::string& conversationId, const std::string& text) {
        // A device's lines go out at the connection's pace, on velkin's clock: one interval
        // between sends keeps each from waiting for its turn.
        loop.advance(irc::IRCWritePacer::interval);
        std::optional<Result<model::ChatMessage>> settled;
        sendMessage(model::SendRequest{newID(), conversationId, text})
            .onSettled([&](Result<model::ChatMessage> r) { settled = std::move(r); });
        EXPECT_TRUE(loop.runUntil([&] { return settled.has_value(); }));
        auto result = settled.value_or(APIError::internal());
        EXPECT_TRUE(result) << result.error().description;
        return result ? result->id : 0;
    }

    // The peer answers a private line of the device that came after every device line before:
    // once velkin stored the answer, it has read all the server said about those lines.
    void everythingRead(IRCTestUser& peer, const std::string& conversation) {
        const std::string mark = "mark " + std::to_string(++marks);
        ASSERT_NE(send(conversation, mark), 0);
        ASSERT_TRUE(peer.waitForMessage([&](const model::IRCMessage& m) {
            return m.command == "PRIVMSG" && m.parameters.size() == 2 && m.parameters[1] == mark;
        })) << mark;
        peer.say("velkin", "seen " + mark);
        ASSERT_TRUE(loop.runUntil([&] {
            auto texts = storedTexts(conversation);
            return std::ranges::find(texts, "seen " + mark) != texts.end();
        })) << mark;
    }
    int marks = 0;

    std::map<std::string, std::string> velkinNames(const std::string& channelId) {
        std::map<std::string, std::string> names;
        auto snapshot = service->state(channelId);
        if (!snapshot || !snapshot->members) return names;
        const auto rows = snapshot->members->decoded();
        if (!rows) return names;
        for (const auto& row : rows->items) names[row.nickname] = row.prefixes.substr(0, 1);
        return names;
    }
};

TEST_P(BouncerServiceRefusalChurnInspIRCdTest, RosterMembershipAndDeliveryFollowTheServer) {
    auto peer = user("peer");
    auto maya = user("maya");
    auto nora = user("nora");
    ASSERT_TRUE(peer->join("#churn"));  // the channel's operator
    // A line said again within a minute is dropped with only a notice to its sender.
    peer->send("MODE #churn +E ~1:60");
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "MODE"; }));

    const std::string networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    const std::string channelId = joinedChannel(networkId, "#churn");
    ASSERT_FALSE(channelId.empty());
    const std::string peerConversation = conversationWith(*peer, networkId, "hello");
    ASSERT_FALSE(peerConversation.empty());

    // What the server was told, and so how it treats each line.
    bool registeredOnly = false, moderated = false, banned = false;
    std::map<std::string, bool> inChannel{{"maya", false}, {"nora", false}};
    std::map<std::string, bool> voiced{{"maya", false}, {"nora", false}};
    std::vector<std::string> othersSaid;
    struct DeviceLine {
        std::int64_t id;
        std::string text;
        bool refused;
    };
    std::vector<DeviceLine> deviceLines;
    IRCTestUser* users[] = {maya.get(), nora.get()};

    auto waitOwn = [&](IRCTestUser& who, std::string_view command) {
        ASSERT_TRUE(who.waitForMessage([&](const model::IRCMessage& m) {
            return m.sender() == who.nick() && m.command == command;
        })) << who.nick() << " " << command;
    };
    auto mode = [&](const std::string& change) {
        peer->send("MODE #churn " + change);
        waitOwn(*peer, "MODE");
    };
    int sent = 0;
    auto deviceSays = [&](const std::string& text) {
        const bool refused = registeredOnly || moderated || banned;
        if (auto id = send(channelId, text)) deviceLines.push_back({id, text, refused});
    };
    // How many times the channel carried each device line, as the peer saw it.
    auto deliveredCounts = [&] {
        std::map<std::string, int> counts;
        for (const auto& line : peer->lines()) {
            auto message = model::IRCMessage::parse(line);
            if (message && message->command == "PRIVMSG" && message->sender() == "velkin" &&
                message->parameters.size() == 2 && message->parameters[0] == "#churn")
                ++counts[message->parameters[1]];
        }
        return counts;
    };
    auto check = [&](int step) {
        deviceSays("device line " + std::to_string(++sent));
        everythingRead(*peer, peerConversation);
        if (HasFatalFailure()) return;
        const auto channels = stateOf(networkId).channels;
        auto state = std::ranges::find(channels, channelId, &ChannelState::id);
        ASSERT_NE(state, channels.end());
        EXPECT_EQ(state->status, model::MembershipStatus::joined) << "step " << step;
        EXPECT_EQ(state->error, std::nullopt) << "step " << step;
        EXPECT_EQ(velkinNames(channelId), serverNames(*peer)) << "step " << step;
        auto lines = store->messages(channelId, 100000);
        ASSERT_TRUE(lines);
        std::vector<std::string> stored;
        for (const auto& line : *lines) stored.push_back(line.text);
        for (const auto& line : othersSaid)
            EXPECT_NE(std::ranges::find(stored, line), stored.end()) << "not stored: " << line << " (step " << step << ")";
        // Same lines are delivered or dropped as a group the peer cannot tell apart: each
        // delivered one is a row not "failed".
        std::map<std::string, int> delivered = deliveredCounts(), notFailed;
        for (const auto& line : deviceLines) {
            auto rows = store->historyMessages(channelId, {line.id});
            ASSERT_TRUE(rows && rows->size() == 1);
            const auto delivery = rows->front().delivery;
            EXPECT_NE(delivery, model::Delivery::uncertain) << line.text;
            if (delivery != model::Delivery::failed) ++notFailed[line.text];
            if (line.refused) {
                EXPECT_EQ(delivered[line.text], 0) << "refused, yet delivered: " << line.text;
                if (GetParam() == Labels::with) {
                    EXPECT_EQ(delivery, model::Delivery::failed) << line.text << " (step " << step << ")";
                }
            } else {
                EXPECT_NE(delivery, model::Delivery::failed) << "never refused: " << line.text << " (step " << step
                                                             << ")";
            }
        }
        for (const auto& [text, count] : delivered)
            EXPECT_GE(notFailed[text], count) << "delivered, yet failed: " << text << " (step " << step << ")";
    };

    // Fixed, so that a failure replays; the steps are spelled out in the failure messages.
    std::mt19937 random(76);
    constexpr int steps = 160;
    int bursts = 0;
    for (int step = 1; step <= steps; ++step) {
        auto& someone = *users[random() % 2];
        const std::string name = someone.nick();
        switch (random() % 9) {
        case 0:
            registeredOnly = !registeredOnly;
            mode(registeredOnly ? "+M" : "-M");
            break;
        case 1:
            moderated = !moderated;
            mode(moderated ? "+m" : "-m");
            break;
        case 2:
            banned = !banned;
            mode(banned ? "+b velkin!*@*" : "-b velkin!*@*");
            break;
        case 3:
        case 4:
            deviceSays("device line " + std::to_string(++sent));
            break;
        case 5:
            if (inChannel[name]) {
                if (random() % 2) {
                    someone.send("PART #churn :bye");
                    waitOwn(someone, "PART");
                } else {
                    peer->send("KICK #churn " + name + " :out");
                    waitOwn(*peer, "KICK");
                }
                inChannel[name] = voiced[name] = false;
            } else {
                ASSERT_TRUE(someone.join("#churn"));
                inChannel[name] = true;
            }
            break;
        case 6:
            if (!inChannel[name]) break;
            voiced[name] = !voiced[name];
            mode((voiced[name] ? "+v " : "-v ") + name);
            break;
        case 7: {
            // Lines the server lets through; the peer is the channel's operator.
            IRCTestUser& speaker = inChannel[name] && (voiced[name] || !moderated) && !registeredOnly ? someone : *peer;
            if (registeredOnly && &speaker == peer.get()) break;
            const std::string text = speaker.nick() + " at step " + std::to_string(step);
            speaker.say("#churn", text);
            waitOwn(speaker, "PRIVMSG");
            othersSaid.push_back(text);
            break;
        }
        case 8: {
            // The same line three times, the second dropped by +E without a refusal and the
            // third let through while +E is off; then a line the channel refuses (+m). Only
            // where nothing refuses them, so that a line is either refused or dropped. No
            // other line of velkin's goes between them.
            if (registeredOnly || moderated || banned) break;
            const std::string text = "same again " + std::to_string(++bursts);
            deviceSays(text);
            deviceSays(text);
            // The server handled both before the mode changes: its notice on the second is here.
            const auto notices = [&] {
                return std::ranges::count_if(stored(networkId), [](const model::ChatMessage& line) {
                    return line.text.find("too similar") != std::string::npos;
                });
            };
            ASSERT_TRUE(loop.runUntil([&] { return notices() == bursts; })) << text;
            mode("-E");
            deviceSays(text);
            ASSERT_TRUE(loop.runUntil([&] { return deliveredCounts()[text] == 2; })) << text;
            mode("+E ~1:60");
            moderated = true;
            mode("+m");
            deviceSays("refused after " + text);
            break;
        }
        }
        if (HasFatalFailure()) return;
        if (step % 40 == 0) check(step);
    }
    EXPECT_GT(std::ranges::count_if(deviceLines, [](const DeviceLine& line) { return line.refused; }), 0);
    EXPECT_GT(std::ranges::count_if(deviceLines, [](const DeviceLine& line) { return !line.refused; }), 0);
    EXPECT_GT(bursts, 0);
    // Without labels too, the refusals that can be only one line's mark it.
    EXPECT_GT(std::ranges::count_if(deviceLines,
                                    [&](const DeviceLine& line) {
                                        auto rows = store->historyMessages(channelId, {line.id});
                                        return rows && rows->size() == 1 &&
                                               rows->front().delivery == model::Delivery::failed;
                                    }),
              0);
    // The second of each three was dropped.
    for (const auto& [text, count] : deliveredCounts())
        EXPECT_TRUE(!text.starts_with("same again") || count == 2) << text << ": " << count;
}

// Refusals that only the order of the answers ties to lines, on a real server: a join delay
// (+d) refuses two lines before the echo of a third; a moderated channel (+m) refuses a text
// that, once the user is voiced, is said again and delivered. The refused lines end
// "failed", with labels and without, and the delivered ones "submitted".
TEST_P(BouncerServiceRefusalChurnInspIRCdTest, OrderProvesWhichLinesWereRefused) {
    auto peer = user("peer");
    ASSERT_TRUE(peer->join("#order"));
    const auto mode = [&](const std::string& change) {
        peer->send("MODE #order " + change);
        ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "MODE"; })) << change;
    };
    mode("+d 10");

    const std::string networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    const std::string channelId = joinedChannel(networkId, "#order");
    ASSERT_FALSE(channelId.empty());

    const auto delivery = [&](std::int64_t id) {
        auto rows = store->historyMessages(channelId, {id});
        EXPECT_TRUE(rows && rows->size() == 1) << id;
        return rows && rows->size() == 1 ? rows->front().delivery : model::Delivery::uncertain;
    };
    const std::string peerConversation = conversationWith(*peer, networkId, "hi there");
    ASSERT_FALSE(peerConversation.empty());
    const auto sendInChannel = [&](const std::string& text) { return send(channelId, text); };
    const auto readAll = [&] { everythingRead(*peer, peerConversation); };
    const auto received = [&](const std::string& text) {
        return std::ranges::count_if(peer->lines(), [&](const std::string& line) {
            auto message = model::IRCMessage::parse(line);
            return message && message->command == "PRIVMSG" && message->parameters.size() == 2 &&
                   message->parameters[1] == text;
        });
    };

    // Too soon after joining: two refusals, then the echo of a line after the delay ends.
    const auto first = sendInChannel("first");
    const auto second = sendInChannel("second");
    readAll();
    mode("-d");
    const auto third = sendInChannel("third");
    readAll();
    EXPECT_EQ(delivery(first), model::Delivery::failed);
    EXPECT_EQ(delivery(second), model::Delivery::failed);
    EXPECT_EQ(delivery(third), model::Delivery::submitted);
    EXPECT_EQ(received("first") + received("second"), 0);

    // Moderated, then voiced: the same text refused, then delivered.
    mode("+m");
    const auto refusedHello = sendInChannel("hello");
    readAll();
    mode("+v velkin");
    const auto deliveredHello = sendInChannel("hello");
    readAll();
    EXPECT_EQ(delivery(refusedHello), model::Delivery::failed);
    EXPECT_EQ(delivery(deliveredHello), model::Delivery::submitted);
    EXPECT_EQ(received("hello"), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, BouncerServiceRefusalChurnInspIRCdTest, ::testing::Values(Labels::with, Labels::without),
                         [](const auto& info) { return info.param == Labels::with ? "labels" : "noLabels"; });

}  // namespace
}  // namespace velkin::service
