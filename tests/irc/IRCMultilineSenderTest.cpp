#include "core/irc/IRCMultilineSender.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkin::irc {

namespace {

using namespace std::chrono_literals;
using Echoes = model::OutgoingMessageEchoes;

class IRCMultilineSenderTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    Echoes echoes;
    IRCMultilineSender sender{loop, echoes};
    std::optional<Status> result;

    // A batch with an echo row labelled by it, tracked now.
    platform::UUID beginBatch() {
        const auto& row = echoes.add(1, "scope", "#chan", "a\nb", Echoes::Shape::batch, Echoes::Labels::enabled,
                                     loop.now());
        auto [promise, future] = makePromise<void>(loop);
        sender.begin(row.token, row.label, std::move(promise));
        future.onSettled([this](Status s) { result = std::move(s); });
        return row.token;
    }
    std::optional<int> failure() {
        loop.runUntil([&] { return result.has_value(); });
        if (!result || *result) return std::nullopt;
        return result->error().status;
    }
};

TEST_F(IRCMultilineSenderTest, OnlyTheServersAnswerToThisBatchRejectsIt) {
    const auto token = beginBatch();
    const std::string label = *echoes.pending().front().label;
    const std::vector<std::string> others = {"@label=other :irc.test FAIL BATCH MULTILINE_INVALID :Invalid",
                                             "@label=" + label + " :mallory!m@h FAIL BATCH MULTILINE_INVALID :Invalid",
                                             "@label=" + label + " :irc.test NOTICE velkin :not an error",
                                             ":irc.test FAIL PRIVMSG INVALID :other command"};
    for (const auto& line : others) sender.reject(*model::IRCMessage::parse(line));
    EXPECT_TRUE(sender.isPending(token));

    sender.reject(*model::IRCMessage::parse("@label=" + label + " :irc.test 417 velkin :Input line too long"));
    EXPECT_FALSE(sender.pending());
    EXPECT_EQ(failure(), 422);
    EXPECT_TRUE(echoes.pending().empty());  // the failed batch's row is withdrawn
}

TEST_F(IRCMultilineSenderTest, AConfirmedBatchKeepsItsRowAndAnUnconfirmedOneTimesOut) {
    (void)beginBatch();
    sender.finish({});
    EXPECT_FALSE(sender.pending());
    EXPECT_EQ(failure(), std::nullopt);
    EXPECT_EQ(echoes.pending().size(), 1u);
    sender.finish(APIError{503, "late"});  // nothing pending: nothing happens
    EXPECT_EQ(echoes.pending().size(), 1u);

    echoes.cancel(echoes.pending().front().token);
    result.reset();
    const auto token = beginBatch();
    loop.advance(IRCMultilineSender::confirmationTime - 1s);
    EXPECT_TRUE(sender.isPending(token));
    loop.advance(1s);
    EXPECT_EQ(failure(), 504);
    EXPECT_TRUE(echoes.pending().empty());
}

}  // namespace

}  // namespace velkin::irc
