/*
 * Checks the ways a pending multiline batch ends: refused by the server, confirmed as written, or
 * timed out. A test adds an echo row, gives its token and label to the sender together with a
 * promise, and reads the outcome from the future. The sender and the test share the echo rows: a
 * refused or timed-out batch loses its row, while a written one keeps it.
 */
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
    // Members are built in the order declared, so the loop and the echoes must stand before the
    // sender that is given them.
    IRCMultilineSender sender{loop, echoes};
    std::optional<Result<MessageWriteOutcome>> result;

    // A batch with an echo row labelled by it, tracked now.
    platform::UUID beginBatch() {
        const auto& row = echoes.add(1, "scope", "#chan", "a\nb", Echoes::Shape::batch, Echoes::Labels::enabled,
                                     loop.now());
        auto [promise, future] = makePromise<MessageWriteOutcome>(loop);
        sender.begin(row.token, row.label, std::move(promise));
        future.onSettled([this](Result<MessageWriteOutcome> s) { result = std::move(s); });
        return row.token;
    }
    std::optional<MessageWriteOutcome> outcome() {
        // The result arrives through a callback on the loop, so the loop has to run first. A
        // missing result and an error both read as nullopt, which equals none of the outcomes
        // expected below.
        loop.runUntil([&] { return result.has_value(); });
        if (!result || !*result) return std::nullopt;
        return **result;
    }
};

TEST_F(IRCMultilineSenderTest, OnlyTheServersAnswerToThisBatchRejectsIt) {
    const auto token = beginBatch();
    const std::string label = *echoes.pending().front().label;
    // Each line misses at least one condition: a foreign label, the right label but a user as the
    // source, the right label and server but no error, and a server error for another command
    // without the label.
    const std::vector<std::string> others = {"@label=other :irc.test FAIL BATCH MULTILINE_INVALID :Invalid",
                                             "@label=" + label + " :mallory!m@h FAIL BATCH MULTILINE_INVALID :Invalid",
                                             "@label=" + label + " :irc.test NOTICE velkin :not an error",
                                             ":irc.test FAIL PRIVMSG INVALID :other command"};
    for (const auto& line : others) sender.reject(*model::IRCMessage::parse(line));
    EXPECT_TRUE(sender.isPending(token));

    // A numeric error ends the batch when it comes from the server and carries the batch's label.
    sender.reject(*model::IRCMessage::parse("@label=" + label + " :irc.test 417 velkin :Input line too long"));
    EXPECT_FALSE(sender.pending());
    EXPECT_EQ(outcome(), MessageWriteOutcome::refusedByServer);
    EXPECT_TRUE(echoes.pending().empty());  // the failed batch's row is withdrawn
}

TEST_F(IRCMultilineSenderTest, AConfirmedBatchKeepsItsRowAndAnUnconfirmedOneTimesOut) {
    (void)beginBatch();
    sender.finish(MessageWriteOutcome::written);
    EXPECT_FALSE(sender.pending());
    EXPECT_EQ(outcome(), MessageWriteOutcome::written);
    EXPECT_EQ(echoes.pending().size(), 1u);
    sender.finish(MessageWriteOutcome::unconfirmed);  // nothing pending: nothing happens
    EXPECT_EQ(echoes.pending().size(), 1u);

    // The confirmed row is still there. It is removed by hand so that the empty check at the end
    // speaks of the timed-out batch alone.
    echoes.cancel(echoes.pending().front().token);
    result.reset();
    const auto token = beginBatch();
    // One second short of the limit the batch must still be pending; the next second ends it.
    loop.advance(IRCMultilineSender::confirmationTime - 1s);
    EXPECT_TRUE(sender.isPending(token));
    loop.advance(1s);
    EXPECT_EQ(outcome(), MessageWriteOutcome::unconfirmed);
    EXPECT_TRUE(echoes.pending().empty());
}

}  // namespace

}  // namespace velkin::irc
