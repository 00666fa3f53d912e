// The server's refusals that name a channel, on the scripted server: which of them end a
// membership, which answer a device's message, and what they do to a join still waiting
// for its answer. A channel the server still has us in must go on storing its lines.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "core/channels/ChannelJoinFailure.h"
#include "service/BouncerServiceLiveFixture.h"
#include "support/Patterns.h"

namespace velkin::service {
namespace {

using ircext::TypingStatus;

class BouncerServiceChannelRefusalsTest : public testing::BouncerServiceLiveFixture {
protected:
    ChannelState channelState() {
        for (const auto& state : stateOf(config.id).channels)
            if (state.id == channel.id) return state;
        return {};
    }

    // Every line sent before has been handled once the PONG is back.
    void handled() {
        const std::string token = "sync" + std::to_string(++syncs);
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }

    // Sends a device's line to `conversationId` and gives its stored row, once written, with
    // the label it went out with (none without labeled-response).
    std::pair<model::ChatMessage, std::optional<std::string>> sendLine(const std::string& text,
                                                                       const std::string& conversationId,
                                                                       const std::string& target = "#velkin") {
        auto future = sendMessage(model::SendRequest{newID(), conversationId, text});
        auto line = server.expectPrefix(labelled ? "@label=" : "PRIVMSG " + target);
        EXPECT_TRUE(line);
        std::optional<std::string> label;
        if (labelled && line) {
            auto match = velkin::testing::matchWhole(*line, "@label=([0-9a-f-]{36}) PRIVMSG (\\S+) :(.*)");
            EXPECT_TRUE(match) << *line;
            if (match) label = (*match)[1];
        }
        auto sent = settle(std::move(future));
        EXPECT_TRUE(sent);
        return {sent ? *sent : model::ChatMessage{}, label};
    }

    model::Delivery deliveryOf(std::int64_t id, const std::string& scope) {
        for (const auto& line : storedChat(scope))
            if (line.id == id) return line.delivery;
        ADD_FAILURE() << "no row " << id;
        return model::Delivery::received;
    }

    bool storedText(const std::string& scope, const std::string& text) {
        auto texts = storedTexts(scope);
        return std::ranges::find(texts, text) != texts.end();
    }

    void useLabels() {
        labelled = true;
        offeredCapabilities = "echo-message labeled-response message-tags batch";
    }

    bool labelled = false;
    int syncs = 0;
};

// Each numeric a join may be refused with, and the one every server refuses a channel
// message with, as a server words it.
struct ChannelRefusalCase {
    std::string numeric;
    std::string sentence;
    // A joined channel: the server says we are no longer in it (status "error" with the
    // numeric's sentence, and its lines no longer stored) ...
    bool endsMembership = false;
    // ... or the numeric, labelled as the answer to a device's line, refuses that line.
    bool refusesMessage = false;
    // A join waiting for its answer: the failure shown, or none when the numeric is no join
    // refusal and the join goes on waiting.
    std::optional<std::string> joinFailure;
};

void PrintTo(const ChannelRefusalCase& c, std::ostream* out) { *out << c.numeric; }

class BouncerServiceRefusalTableTest : public BouncerServiceChannelRefusalsTest,
                                       public ::testing::WithParamInterface<ChannelRefusalCase> {};

TEST_P(BouncerServiceRefusalTableTest, JoinedChannelEndsOnlyWhenTheServerSaysWeAreOut) {
    const auto& c = GetParam();
    useLabels();
    connect();
    auto [sent, label] = sendLine("before", channel.id);
    ASSERT_TRUE(label);
    ASSERT_EQ(sent.delivery, model::Delivery::submitted);

    server.send("@label=" + *label + " :irc.test " + c.numeric + " velkin #velkin :" + c.sentence);
    server.send(":alice!a@h PRIVMSG #velkin :after the " + c.numeric);
    handled();

    const auto state = channelState();
    if (c.endsMembership) {
        EXPECT_EQ(state.status, model::MembershipStatus::error);
        EXPECT_EQ(state.error, "IRC " + c.numeric + ": " + c.sentence);
    } else {
        EXPECT_EQ(state.status, model::MembershipStatus::joined);
        EXPECT_EQ(state.error, std::nullopt);
    }
    EXPECT_EQ(storedText(channel.id, "after the " + c.numeric), !c.endsMembership);
    EXPECT_EQ(deliveryOf(sent.id, channel.id),
              c.refusesMessage ? model::Delivery::failed : model::Delivery::submitted);
    EXPECT_EQ(state.joinFailure, std::nullopt);
}

TEST_P(BouncerServiceRefusalTableTest, WaitingJoinIsRefusedByEveryJoinNumeric) {
    const auto& c = GetParam();
    connect({}, Join::unanswered);
    server.send(":irc.test " + c.numeric + " velkin #velkin :" + c.sentence);
    server.send(":alice!a@h PRIVMSG #velkin :after the " + c.numeric);
    handled();

    const auto state = channelState();
    EXPECT_FALSE(storedText(channel.id, "after the " + c.numeric));
    if (!c.joinFailure) {
        EXPECT_EQ(state.status, model::MembershipStatus::joining);
        EXPECT_EQ(state.error, std::nullopt);
        EXPECT_EQ(state.joinFailure, std::nullopt);
        return;
    }
    EXPECT_EQ(state.status, model::MembershipStatus::error);
    EXPECT_EQ(state.error, channels::ChannelJoinFailure::refusal(c.numeric).message);
    ASSERT_TRUE(state.joinFailure);
    EXPECT_EQ(state.joinFailure->code, *c.joinFailure);
}

INSTANTIATE_TEST_SUITE_P(
    Numerics, BouncerServiceRefusalTableTest,
    ::testing::Values(
        // InspIRCd answers a message to, or a PART of, a channel that does not exist.
        ChannelRefusalCase{"403", "No such channel", true, false, "unavailable"},
        // Every server's refusal of a message: +m, +n, bans and quiets.
        ChannelRefusalCase{"404", "You cannot send messages to this channel whilst banned.", false, true, std::nullopt},
        ChannelRefusalCase{"405", "You are on too many channels", false, false, "unavailable"},
        // ircu refuses a nickname change while banned; IRCnet a JOIN of a delayed channel.
        ChannelRefusalCase{"437", "Cannot change nickname while banned on channel", false, false, "unavailable"},
        ChannelRefusalCase{"442", "You're not on that channel!", true, false, "unavailable"},
        ChannelRefusalCase{"471", "Cannot join channel (channel is full)", false, false, "full"},
        ChannelRefusalCase{"473", "Cannot join channel (invite only)", false, false, "inviteOnly"},
        ChannelRefusalCase{"474", "Cannot join channel (you're banned)", false, false, "banned"},
        ChannelRefusalCase{"475", "Cannot join channel (incorrect channel key)", false, false, "password"},
        ChannelRefusalCase{"476", "Bad Channel Mask", false, false, "unavailable"},
        // InspIRCd, UnrealIRCd and Bahamut refuse a message to a +M channel, and a JOIN of +R.
        ChannelRefusalCase{"477", "You need to be identified to a registered account to message this channel", false, true,
                    "unavailable"},
        ChannelRefusalCase{"478", "Channel ban list for #velkin is full (maximum entries for this channel is 60)", false,
                    false, "unavailable"},
        ChannelRefusalCase{"479", "Illegal channel name", false, false, "unavailable"},
        // InspIRCd and UnrealIRCd refuse a JOIN of a TLS-only channel; ircu a CPRIVMSG.
        ChannelRefusalCase{"489", "Cannot join channel; TLS (SSL) users only (+z is set)", false, false, "unavailable"}),
    [](const auto& info) { return "IRC" + info.param.numeric; });

// Without labeled-response a refusal says only which channel: it is a line's where every
// pairing of answers with lines in order agrees, and a line the echo table does not hold (a
// typing notice) may be what was refused.
TEST_F(BouncerServiceChannelRefusalsTest, UnlabelledRefusalAnswersTheOldestLineOnlyWhenNothingElseCameBefore) {
    offeredCapabilities = "echo-message message-tags";
    connect();
    auto first = sendLine("first", channel.id).first;
    auto second = sendLine("second", channel.id).first;
    server.send(":irc.test 404 velkin #velkin :Cannot send to channel");
    server.send(":velkin!u@h PRIVMSG #velkin :second");
    handled();
    EXPECT_EQ(deliveryOf(first.id, channel.id), model::Delivery::failed);
    EXPECT_EQ(deliveryOf(second.id, channel.id), model::Delivery::submitted);

    auto type = [&](TypingStatus state, std::string_view word) {
        ASSERT_TRUE(service->typingRoutes().setTyping(TypingRequest{channel.id, state}, "local"));
        ASSERT_TRUE(server.expectLine("@+typing=" + std::string(word) + " TAGMSG #velkin"));
    };
    // A typing notice, then a line whose echo shows the notice was answered before it.
    type(TypingStatus::active, "active");
    auto third = sendLine("third", channel.id).first;
    server.send("@+typing=active :velkin!u@h TAGMSG #velkin");
    server.send(":velkin!u@h PRIVMSG #velkin :third");
    auto fourth = sendLine("fourth", channel.id).first;
    server.send(":irc.test 477 velkin #velkin :You need to be identified to a registered account to message "
                "this channel");
    handled();
    EXPECT_EQ(deliveryOf(third.id, channel.id), model::Delivery::submitted);
    EXPECT_EQ(deliveryOf(fourth.id, channel.id), model::Delivery::failed);

    // A notice nothing answered yet (once typing notices may go out again): one refusal
    // may be its own or the line's; two are both.
    loop.advance(std::chrono::seconds(3));
    type(TypingStatus::done, "done");
    auto fifth = sendLine("fifth", channel.id).first;
    server.send(":irc.test 404 velkin #velkin :Cannot send to channel");
    handled();
    EXPECT_EQ(deliveryOf(fifth.id, channel.id), model::Delivery::submitted);
    server.send(":irc.test 404 velkin #velkin :Cannot send to channel");
    handled();
    EXPECT_EQ(deliveryOf(fifth.id, channel.id), model::Delivery::failed);
    EXPECT_EQ(channelState().status, model::MembershipStatus::joined);
}

// With labels, a refusal without one answers a line the table does not hold: the typing
// notice refused before the device's line leaves that line to its own labelled refusal.
TEST_F(BouncerServiceChannelRefusalsTest, LabelledLinesAnswerOnlyTheirOwnRefusals) {
    useLabels();
    connect();
    ASSERT_TRUE(service->typingRoutes().setTyping(TypingRequest{channel.id, TypingStatus::active}, "local"));
    ASSERT_TRUE(server.expectLine("@+typing=active TAGMSG #velkin"));
    auto [sent, label] = sendLine("hello", channel.id);
    ASSERT_TRUE(label);
    const std::string refusal = " :irc.test 477 velkin #velkin :You need to be identified to a registered account "
                                "to message this channel";
    server.send(refusal.substr(1));
    handled();
    EXPECT_EQ(deliveryOf(sent.id, channel.id), model::Delivery::submitted);
    server.send("@label=" + *label + refusal);
    handled();
    EXPECT_EQ(deliveryOf(sent.id, channel.id), model::Delivery::failed);

    // A repeat answers the failed row and writes nothing.
    const auto written = server.transcript().size();
    auto again = settle(sendMessage(model::SendRequest{*sent.clientId, channel.id, "hello"}));
    ASSERT_TRUE(again) << again.error().description;
    EXPECT_EQ(again->delivery, model::Delivery::failed);
    handled();
    EXPECT_EQ(server.transcript().size(), written + 1);  // the PONG
}

// A private line is refused by the numerics that also answer lookups of a nickname: only
// its label ties a refusal to it. The conversation shows the server's sentence either way.
TEST_F(BouncerServiceChannelRefusalsTest, PrivateLineIsRefusedOnlyByItsLabel) {
    useLabels();
    store::DirectConversation maya{newID(), "", "maya", false, std::nullopt};
    connect({maya});
    auto [sent, label] = sendLine("are you there", maya.id, "maya");
    ASSERT_TRUE(label);
    server.send(":irc.test 401 velkin maya :No such nick/channel");
    handled();
    EXPECT_EQ(deliveryOf(sent.id, maya.id), model::Delivery::submitted);
    server.send("@label=" + *label + " :irc.test 401 velkin maya :No such nick/channel");
    handled();
    EXPECT_EQ(deliveryOf(sent.id, maya.id), model::Delivery::failed);
    const auto& direct = stateOf(config.id).directMessages;
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].error, "IRC 401: No such nick/channel");
}

// A user's line is no refusal of ours, whatever it carries.
TEST_F(BouncerServiceChannelRefusalsTest, OnlyTheServerRefusesALine) {
    useLabels();
    connect();
    auto [sent, label] = sendLine("hello", channel.id);
    ASSERT_TRUE(label);
    server.send("@label=" + *label + " :mallory!m@h 404 velkin #velkin :Cannot send to channel");
    handled();
    EXPECT_EQ(deliveryOf(sent.id, channel.id), model::Delivery::submitted);
}

}  // namespace
}  // namespace velkin::service
