#include "core/model/OutgoingMessageEchoes.h"

#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"

namespace velkin::model {
namespace {

using namespace std::chrono_literals;
using Shape = OutgoingMessageEchoes::Shape;
using Labels = OutgoingMessageEchoes::Labels;
using Ids = std::vector<std::int64_t>;

IRCMessage echoLine(std::string_view text) {
    auto message = IRCMessage::parse(text);
    EXPECT_TRUE(message) << text;
    return message.value_or(IRCMessage{});
}

class OutgoingMessageEchoesTest : public ::testing::Test {
protected:
    const OutgoingMessageEchoes::Pending& add(std::int64_t id, std::string target, std::string body,
                                              Labels labels = Labels::disabled, Shape shape = Shape::line) {
        return echoes.add(id, "scope", std::move(target), std::move(body), shape, labels, now);
    }

    // The rows a server's refusal naming `target` shows refused.
    Ids refusal(std::string_view text, std::string_view target = "#c") {
        Ids ids;
        for (const auto& row : echoes.refused(echoLine(text), target, IRCCaseMapping::rfc1459, now))
            ids.push_back(row.messageId);
        return ids;
    }

    std::optional<std::int64_t> echo(std::string_view text) {
        auto matched = echoes.match(echoLine(text), IRCCaseMapping::rfc1459, now);
        settledRefusals.clear();
        for (const auto& row : matched.refused) settledRefusals.push_back(row.messageId);
        if (!matched.row) return std::nullopt;
        return matched.row->messageId;
    }

    std::vector<std::int64_t> settledRefusals;  // the rows the last echo showed refused

    OutgoingMessageEchoes echoes;
    platform::MonoTime now = platform::MonoTime{} + 1h;
};

TEST_F(OutgoingMessageEchoesTest, LabelledEchoMatchesByLabelAndFoldedTarget) {
    add(1, "#Chan[a]", "first", Labels::enabled);
    const auto label = *add(2, "#chan", "second", Labels::enabled).label;
    EXPECT_EQ(label, echoes.pending().back().token.lowercase());

    // Another letter case of the target and a rewritten body still confirm the row.
    EXPECT_EQ(echo("@label=" + label + " :me PRIVMSG #CHAN :rewritten"), 2);
    EXPECT_EQ(echoes.pending().size(), 1u);
    EXPECT_TRUE(echoes.unlabeledReliable());

    const auto first = *echoes.pending().front().label;
    EXPECT_EQ(echo("@label=" + first + " :me PRIVMSG #other :first"), std::nullopt);
    EXPECT_EQ(echoes.pending().size(), 1u);  // a wrong target leaves the row waiting
    EXPECT_EQ(echo("@label=" + first + " :me PRIVMSG #chan{A} :first"), 1);
}

TEST_F(OutgoingMessageEchoesTest, UnknownLabelStopsUnlabelledMatching) {
    add(1, "#c", "hello");
    EXPECT_EQ(echo("@label=nobody :me PRIVMSG #c :hello"), std::nullopt);
    EXPECT_FALSE(echoes.unlabeledReliable());
    EXPECT_EQ(echo(":me PRIVMSG #c :hello"), std::nullopt);
    EXPECT_EQ(echoes.pending().size(), 1u);
}

TEST_F(OutgoingMessageEchoesTest, UnlabelledEchoesMatchInOrderAndOthersAreLeftOut) {
    add(1, "#c", "one");
    add(2, "Friend", "two");
    add(3, "#c", "three");
    EXPECT_EQ(echo(":me PRIVMSG #C :one"), 1);
    EXPECT_EQ(echo(":me PRIVMSG friend :two"), 2);
    EXPECT_EQ(echo(":me PRIVMSG #c :THREE"), std::nullopt);  // bodies compare exactly
    EXPECT_EQ(echo(":me PRIVMSG #d :three"), std::nullopt);  // and targets
    EXPECT_EQ(echo(":me PRIVMSG #c :one"), std::nullopt);    // no line of this text waits
    EXPECT_EQ(echo(":me PRIVMSG #c :three"), 3);             // the order goes on
    EXPECT_TRUE(echoes.unlabeledReliable());
}

// Colour stripping (a +S channel) is the usual rewrite: such an echo is its line's. Formatting
// codes are removed from both sides.
TEST_F(OutgoingMessageEchoesTest, EchoWithoutItsLinesColoursStillTiesIt) {
    add(1, "#c", "\x03" "4,1red\x03 and \x02" "bold\x02");
    add(2, "#c", "plain");
    add(3, "#c", "\x1Dslanted\x0F");
    EXPECT_EQ(echo(":me PRIVMSG #c :red and bold"), 1);
    EXPECT_EQ(echo(":me PRIVMSG #c :plain"), 2);
    EXPECT_EQ(echo(":me PRIVMSG #c :\x1Fslanted"), 3);
    EXPECT_TRUE(echoes.pending().empty());
    EXPECT_TRUE(echoes.unlabeledReliable());
}

TEST_F(OutgoingMessageEchoesTest, LinesWithoutTextOrInsideUnlabelledBatchesMatchNothing) {
    add(1, "#c", "one");
    EXPECT_EQ(echo(":me PRIVMSG #c"), std::nullopt);
    EXPECT_TRUE(echoes.unlabeledReliable());  // too few parameters changes nothing
    EXPECT_EQ(echo("@batch=b1 :me PRIVMSG #c :one"), std::nullopt);  // a replay, left out
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_EQ(echo(":me PRIVMSG #c :one"), 1);
}

TEST_F(OutgoingMessageEchoesTest, RowsExpireAtTheirDeadline) {
    add(1, "#c", "line");
    add(2, "#c", "batch", Labels::disabled, Shape::batch);
    now += 30s;
    EXPECT_EQ(echo(":me PRIVMSG #c :batch"), std::nullopt);  // the line row expired first
    ASSERT_EQ(echoes.pending().size(), 1u);
    EXPECT_EQ(echoes.pending().front().messageId, 2);
    now += 90s;
    add(3, "#c", "new", Labels::enabled);
    ASSERT_EQ(echoes.pending().size(), 1u);
    EXPECT_EQ(echoes.pending().front().messageId, 3);
}

TEST_F(OutgoingMessageEchoesTest, JustBeforeTheDeadlineTheRowStillWaits) {
    add(1, "#c", "line");
    now += 30s - 1ns;
    EXPECT_EQ(echo(":me PRIVMSG #c :line"), 1);
}

TEST_F(OutgoingMessageEchoesTest, FullTableEvictsItsOldestRow) {
    for (std::int64_t id = 1; id <= 128; ++id) add(id, "#c", "m" + std::to_string(id));
    EXPECT_TRUE(echoes.unlabeledReliable());
    add(129, "#c", "m129", Labels::enabled);
    EXPECT_EQ(echoes.pending().size(), 128u);
    EXPECT_EQ(echoes.pending().front().messageId, 2);
    EXPECT_FALSE(echoes.unlabeledReliable());
}

TEST_F(OutgoingMessageEchoesTest, NestedBatchInheritsTheRequestLabel) {
    const auto label = *add(1, "#c", "multi\nline", Labels::enabled, Shape::batch).label;
    echoes.receiveBatch(echoLine("@label=" + label + " BATCH +R labeled-response"));
    echoes.receiveBatch(echoLine("@batch=R BATCH +S draft/multiline #c"));
    EXPECT_EQ(echoes.batchLabelCount(), 2u);
    EXPECT_EQ(echoes.label(echoLine("@batch=S :me PRIVMSG #c :multi")), label);
    EXPECT_EQ(echo("@batch=S :me PRIVMSG #c :multi"), 1);

    echoes.receiveBatch(echoLine("BATCH -S"));
    echoes.receiveBatch(echoLine("BATCH -R"));
    EXPECT_EQ(echoes.batchLabelCount(), 0u);
    EXPECT_EQ(echoes.label(echoLine("@batch=S :me PRIVMSG #c :x")), std::nullopt);
}

TEST_F(OutgoingMessageEchoesTest, BatchTableIsBounded) {
    echoes.receiveBatch(echoLine("@label=l BATCH +" + std::string(129, 'r') + " labeled-response"));
    EXPECT_EQ(echoes.batchLabelCount(), 0u);
    echoes.receiveBatch(echoLine("@label=l BATCH +" + std::string(128, 'r') + " labeled-response"));
    EXPECT_EQ(echoes.batchLabelCount(), 1u);
    for (int i = 1; i < 130; ++i) echoes.receiveBatch(echoLine("@label=l BATCH +b" + std::to_string(i) + " labeled-response"));
    EXPECT_EQ(echoes.batchLabelCount(), 128u);
    echoes.receiveBatch(echoLine("BATCH +x labeled-response"));  // no label: nothing recorded
    echoes.receiveBatch(echoLine("@label=l BATCH * labeled-response"));
    EXPECT_EQ(echoes.batchLabelCount(), 128u);
}

TEST_F(OutgoingMessageEchoesTest, CancelRemovesTheRowOnce) {
    const auto token = add(1, "#c", "one").token;
    add(2, "#c", "two");
    echoes.cancel(platform::UUID::random());
    EXPECT_TRUE(echoes.unlabeledReliable());
    echoes.cancel(token);
    EXPECT_EQ(echoes.pending().size(), 1u);
    EXPECT_FALSE(echoes.unlabeledReliable());
    echoes.cancel(token);
    EXPECT_EQ(echoes.pending().size(), 1u);
}

TEST_F(OutgoingMessageEchoesTest, CapabilityLossForgetsEverything) {
    const auto label = *add(1, "#c", "one", Labels::enabled).label;
    echoes.receiveBatch(echoLine("@label=l BATCH +R labeled-response"));
    echoes.capabilityLost();
    EXPECT_TRUE(echoes.pending().empty());
    EXPECT_EQ(echoes.batchLabelCount(), 0u);
    EXPECT_FALSE(echoes.unlabeledReliable());
    EXPECT_EQ(echo("@label=" + label + " :me PRIVMSG #c :one"), std::nullopt);
}

TEST_F(OutgoingMessageEchoesTest, LabelledRefusalAnswersItsOwnLineNeverABatch) {
    const auto first = *add(1, "#c", "one", Labels::enabled).label;
    const auto second = *add(2, "#Chan[a]", "two", Labels::enabled).label;
    const auto batch = *add(3, "#c", "multi\nline", Labels::enabled, Shape::batch).label;
    EXPECT_EQ(refusal("@label=" + second + " :irc 404 me #chan{A} :Cannot send", "#chan{A}"), Ids{2});
    // The batch's own sender answers its refusal; a label of another target answers nothing.
    EXPECT_EQ(refusal("@label=" + batch + " :irc 404 me #c :Cannot send"), Ids{});
    EXPECT_EQ(refusal("@label=" + first + " :irc 404 me #d :Cannot send", "#d"), Ids{});
    // An unlabelled refusal answers a line the table does not hold: every line here is labelled.
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    // The refused line leaves the waiting rows (it is kept for an echo that would take the
    // refusal back); the first, passed over, still waits for its label.
    ASSERT_EQ(echoes.pending().size(), 2u);
    EXPECT_EQ(echoes.pending()[0].messageId, 1);
    EXPECT_TRUE(echoes.unlabeledReliable());
}

// Two lines to the channel may each be the one refused, until the echo of a later line shows
// the refusal (which came before it) answered the earlier.
TEST_F(OutgoingMessageEchoesTest, UnlabelledRefusalMarksOnlyTheOneLineItCanBe) {
    add(1, "#c", "one");
    add(2, "bob", "two");
    add(3, "#c", "three");
    EXPECT_EQ(refusal(":irc 404 me #C :Cannot send", "#C"), Ids{});
    EXPECT_EQ(echoes.windowAnswers(), 1u);
    EXPECT_EQ(echo(":me PRIVMSG bob :two"), 2);  // "one" may be the refused line: passed over
    EXPECT_EQ(settledRefusals, std::vector<std::int64_t>{1});
    EXPECT_EQ(echo(":me PRIVMSG #c :three"), 3);
    EXPECT_TRUE(settledRefusals.empty());
    EXPECT_TRUE(echoes.unlabeledReliable());

    add(4, "#c", "four");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{4});
    // Nothing left that it could be: about something else.
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    // A batch is a line like the others once its closing line goes out.
    const auto batch = add(5, "#c", "multi\nline", Labels::disabled, Shape::batch).token;
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    echoes.batchClosing(batch, now);
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{5});
    EXPECT_EQ(echoes.windowAnswers(), 0u);
    EXPECT_EQ(echoes.windowLines(), 0u);
}

TEST_F(OutgoingMessageEchoesTest, UntrackedLineMayBeTheOneRefused) {
    add(1, "#c", "one");
    echoes.untrackedLineWritten(OutgoingMessageEchoes::Untracked::typed, now);
    add(2, "#c", "two");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    // Before "two": "one" or the untracked line, never to be told apart. The untracked line
    // may have been a typed "two" that took the echo, which gives no id until the order tells.
    EXPECT_EQ(echo(":me PRIVMSG #c :two"), std::nullopt);
    EXPECT_TRUE(settledRefusals.empty());
    // A refusal now may still be the row's. Once the echo of a later line places it before
    // that line, "two" was refused, so the echo was the typed line's and the first refusal
    // was "one"'s.
    add(3, "#c", "three");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    EXPECT_EQ(echo(":me PRIVMSG #c :three"), 3);
    EXPECT_EQ(settledRefusals, (Ids{1, 2}));
    EXPECT_TRUE(echoes.placedLater().empty());
}

// The server drops one of three same lines without a word (+E); which one is never known.
// Its twin takes the echo; the line left waiting may be the delivered one, so no refusal
// that may be a later line's marks it.
TEST_F(OutgoingMessageEchoesTest, TwinLeftWaitingIsNeverMarked) {
    add(1, "#c", "same again");
    add(2, "#c", "same again");
    add(3, "#c", "same again");
    EXPECT_EQ(echo(":me PRIVMSG #c :same again"), 1);
    EXPECT_EQ(echo(":me PRIVMSG #c :same again"), 2);
    add(4, "#c", "refused four");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});  // the third's or the fourth's
    // A later echo passes both over: which of them was refused stays unknown.
    add(5, "#c", "five");
    EXPECT_EQ(echo(":me PRIVMSG #c :five"), 5);
    EXPECT_TRUE(settledRefusals.empty());
    EXPECT_TRUE(echoes.unlabeledReliable());
    // Lines whose fate is settled leave no doubt when they expire.
    now += OutgoingMessageEchoes::lineWait;
    add(6, "#c", "six");
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_EQ(echo(":me PRIVMSG #c :six"), 6);
}

// A refusal about something we never wrote marks the only line waiting; its echo undoes it.
TEST_F(OutgoingMessageEchoesTest, EchoOfARefusedLineTakesItBack) {
    for (const auto labels : {Labels::disabled, Labels::enabled}) {
        echoes = OutgoingMessageEchoes{};
        const auto label = add(1, "#c", "one", labels).label;
        const std::string tag = label ? "@label=" + *label + " " : "";
        EXPECT_EQ(refusal(tag + ":irc 404 me #c :Cannot send"), Ids{1});
        EXPECT_EQ(refusal(tag + ":irc 404 me #c :Cannot send"), Ids{});  // once
        auto echoed = echoes.match(echoLine(tag + ":me PRIVMSG #c :one"), IRCCaseMapping::rfc1459, now);
        ASSERT_TRUE(echoed.row);
        EXPECT_TRUE(echoed.row->refused);
        EXPECT_TRUE(echoes.pending().empty());
        // A row whose echo came is never refused.
        EXPECT_EQ(refusal(tag + ":irc 404 me #c :Cannot send"), Ids{});
    }
}

// A refused line that never echoes does not hold the next echo back.
TEST_F(OutgoingMessageEchoesTest, RefusedLineIsPassedOverByLaterEchoes) {
    add(1, "#c", "one");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{1});
    add(2, "#c", "two");
    EXPECT_EQ(echo(":me PRIVMSG #c :two"), 2);
    EXPECT_TRUE(echoes.unlabeledReliable());
    // A line dropped without a word is passed over as well.
    add(3, "#c", "three");
    add(4, "#c", "four");
    EXPECT_EQ(echo(":me PRIVMSG #c :four"), 4);
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_TRUE(echoes.pending().empty());
    // What no line can be leaves the order as it was.
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    EXPECT_TRUE(echoes.unlabeledReliable());
    // An echo no line can be is left out.
    add(5, "#c", "five");
    EXPECT_EQ(echo(":me PRIVMSG #c :rewritten"), std::nullopt);
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_EQ(echo(":me PRIVMSG #c :five"), 5);
}

// A row whose fate is known, or whose wait ran out, leaves no doubt when it goes; one evicted
// while it may still be answered does.
TEST_F(OutgoingMessageEchoesTest, OnlyRowsOfUnknownFateUnsettleTiesWhenTheyGo) {
    add(1, "#c", "refused");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{1});
    for (std::int64_t id = 2; id <= static_cast<std::int64_t>(OutgoingMessageEchoes::maximumPending) + 1; ++id)
        add(id, "#c", "line " + std::to_string(id));
    EXPECT_TRUE(echoes.unlabeledReliable());  // the refused row no longer counts
    add(200, "#c", "one more");               // a row nothing answered was
    EXPECT_FALSE(echoes.unlabeledReliable());

    echoes = OutgoingMessageEchoes{};
    add(1, "#c", "refused");
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{1});
    now += OutgoingMessageEchoes::answerWait;
    add(2, "#c", "two");
    EXPECT_TRUE(echoes.unlabeledReliable());  // the refused row left
    now += OutgoingMessageEchoes::lineWait;
    add(3, "#c", "three");
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_EQ(echo(":me PRIVMSG #c :two"), 2);  // late, and still its
    now += OutgoingMessageEchoes::answerWait;
    add(4, "#c", "four");  // "three" was dropped without a word
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_EQ(echo(":me PRIVMSG #c :three"), std::nullopt);  // too late to be its
    EXPECT_EQ(echo(":me PRIVMSG #c :four"), 4);
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});
    EXPECT_TRUE(echoes.unlabeledReliable());
}

// A line past its wait takes no later answer, yet a later answer may prove an earlier refusal
// its own.
TEST_F(OutgoingMessageEchoesTest, RefusalProvedAfterTheLinesWaitIsStillMarked) {
    add(1, "#c", "one");
    now += 20s;
    echoes.untrackedLineWritten(OutgoingMessageEchoes::Untracked::typed, now);
    now += 1s;
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});  // "one" or the typed line
    now += 15s;
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{1});  // only the typed line's now
    EXPECT_TRUE(echoes.pending().empty());
    EXPECT_TRUE(echoes.unlabeledReliable());
}

// A server with fakelag answers a burst a minute late. A line past its deadline no longer
// waits, yet a late answer may still be its: no refusal is pinned while a reading gives it to
// a lapsed line, and a late echo still gives its line its id.
TEST_F(OutgoingMessageEchoesTest, LateAnswersStillBelongToLapsedLines) {
    add(1, "#c", "a blocked word");
    now += 30s;
    add(2, "#c", "second line");
    ASSERT_EQ(echoes.pending().size(), 1u);  // the first's wait is over
    EXPECT_EQ(echoes.pending().front().messageId, 2);
    now += 27900ms;
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});  // the first's, late, or the second's
    now += 18s;
    EXPECT_EQ(echo(":me PRIVMSG #c :second line"), 2);
    EXPECT_EQ(settledRefusals, Ids{1});
    EXPECT_TRUE(echoes.unlabeledReliable());

    // Labelled: the label ties a late echo and a late refusal to their lapsed rows.
    echoes = OutgoingMessageEchoes{};
    const auto first = add(1, "#c", "refused", Labels::enabled).label;
    const auto second = add(2, "#c", "delivered", Labels::enabled).label;
    now += 45s;
    EXPECT_EQ(refusal("@label=" + *first + " :irc 404 me #c :Cannot send"), Ids{1});
    EXPECT_EQ(echo("@label=" + *second + " :me PRIVMSG #c :delivered"), 2);
    EXPECT_TRUE(echoes.unlabeledReliable());

    // No answer is a line's after its claim: one that comes later is some other line's.
    echoes = OutgoingMessageEchoes{};
    add(1, "#c", "never answered");
    now += OutgoingMessageEchoes::answerWait;
    add(2, "#c", "two");
    EXPECT_EQ(echo(":me PRIVMSG #c :never answered"), std::nullopt);
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{2});
    EXPECT_TRUE(echoes.unlabeledReliable());
}

// Typing notices nothing answers leave once their wait is over, without putting anything in
// doubt; a refusal after that is no longer theirs. A window that fills within one wait stops
// unlabelled matching.
TEST_F(OutgoingMessageEchoesTest, LinesTheTableDoesNotHoldLeaveAfterTheirWait) {
    using Untracked = OutgoingMessageEchoes::Untracked;
    for (int notice = 0; notice < 300; ++notice) {
        echoes.untrackedLineWritten(Untracked::notice, now);
        now += 3s;
    }
    EXPECT_TRUE(echoes.unlabeledReliable());
    EXPECT_LE(echoes.windowLines(), 41u);

    echoes = OutgoingMessageEchoes{};
    echoes.untrackedLineWritten(Untracked::notice, now);
    now += 100s;
    add(1, "#c", "one");
    now += 19s;
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{});  // the notice's, late, or the line's
    echoes = OutgoingMessageEchoes{};
    echoes.untrackedLineWritten(Untracked::notice, now);
    now += 100s;
    add(1, "#c", "one");
    now += 20s;
    EXPECT_EQ(refusal(":irc 404 me #c :Cannot send"), Ids{1});

    echoes = OutgoingMessageEchoes{};
    for (std::size_t line = 0; line < OutgoingMessageEchoes::maximumWindow; ++line)
        echoes.untrackedLineWritten(Untracked::typed, now);
    EXPECT_TRUE(echoes.unlabeledReliable());
    echoes.untrackedLineWritten(Untracked::typed, now);
    EXPECT_FALSE(echoes.unlabeledReliable());
    EXPECT_EQ(echoes.windowLines(), 0u);
}

}  // namespace
}  // namespace velkin::model
