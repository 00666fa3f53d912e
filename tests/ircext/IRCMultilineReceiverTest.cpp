// Reassembling incoming multiline batches, and the limits that keep a hostile server from
// growing the receiver's state.

#include <gtest/gtest.h>

#include <string>

#include "core/ircext/IRCMultilineReceiver.h"

namespace velkin::ircext {
namespace {

using namespace std::chrono_literals;
using Receiver = IRCMultilineReceiver;

// Every line passes through one receiver together with the fixture's current clock, nickname and
// acceptNew. A test changes these members between lines to show which values matter at the
// opening, on a text line or at the close.
class IRCMultilineReceiverTest : public ::testing::Test {
protected:
    Receiver receiver;
    // Time stands still unless a test moves it, so expiry does not depend on how fast the test
    // runs.
    platform::MonoTime now{std::chrono::hours(1)};
    bool acceptNew = true;
    std::string nickname = "me";

    Receiver::Result feed(std::string_view line) {
        auto message = model::IRCMessage::parse(line);
        EXPECT_TRUE(message) << line;
        return receiver.receive(*message, model::IRCCaseMapping::rfc1459, std::nullopt, acceptNew, nickname, now);
    }

    // "opened", "consumed", "unrelated" or "completed <target> [text]".
    std::string outcome(std::string_view line) {
        auto result = feed(line);
        if (std::holds_alternative<Receiver::Opened>(result)) return "opened";
        if (std::holds_alternative<Receiver::Consumed>(result)) return "consumed";
        if (std::holds_alternative<Receiver::Unrelated>(result)) return "unrelated";
        // The three alternatives above are ruled out by now. Should the result hold anything but
        // Completed, std::get throws and the test fails.
        const auto& done = std::get<Receiver::Completed>(result);
        return "completed " + done.message.command + " " + done.message.parameters[0] + " [" +
               done.message.parameters[1] + "]";
    }
};

TEST_F(IRCMultilineReceiverTest, JoinsLinesWithAndWithoutConcatenation) {
    EXPECT_EQ(outcome(":a!u@h BATCH +x draft/multiline #c"), "opened");
    EXPECT_EQ(outcome("@batch=x :a!u@h PRIVMSG #c :one"), "consumed");
    // The concat tag joins "two" to "one" without a line break, whereas the untagged "three"
    // starts a new line. "#C" is accepted because targets are compared under the rfc1459 case
    // mapping, and the finished message carries the opening's "#c".
    EXPECT_EQ(outcome("@batch=x;draft/multiline-concat :a!u@h PRIVMSG #C :two"), "consumed");
    EXPECT_EQ(outcome("@batch=x :a!u@h PRIVMSG #c :three"), "consumed");
    EXPECT_EQ(outcome("BATCH -x"), "completed PRIVMSG #c [onetwo\nthree]");
    // The closing line of a finished batch, and lines without a batch, are not the receiver's.
    EXPECT_EQ(outcome("BATCH -x"), "consumed");
    EXPECT_EQ(outcome(":a!u@h PRIVMSG #c :plain"), "unrelated");
}

TEST_F(IRCMultilineReceiverTest, CompletedMessageKeepsTagsAndFlags) {
    auto opened = feed("@msgid=m1;label=L :me!u@h BATCH +x draft/multiline Them");
    ASSERT_TRUE(std::holds_alternative<Receiver::Opened>(opened));
    feed("@batch=x :me!u@h NOTICE them :hi");
    // Whether a batch is ours is settled before the close: "me" matched the sender at the opening,
    // so own stays true although the nickname is "renamed" when the batch completes.
    nickname = "renamed";  // our own nickname changes mid-batch: still our batch
    auto result = feed("BATCH -x");
    ASSERT_TRUE(std::holds_alternative<Receiver::Completed>(result));
    const auto& done = std::get<Receiver::Completed>(result);
    EXPECT_TRUE(done.own);
    EXPECT_FALSE(done.addressedToOwn);
    EXPECT_EQ(done.message.prefix, "me!u@h");
    EXPECT_EQ(done.message.command, "NOTICE");
    // The msgid comes from the opening BATCH line and the command from the text lines. The batch
    // tag only ties lines together and must not reach the finished message.
    EXPECT_EQ(done.message.tags.at("msgid"), "m1");
    EXPECT_FALSE(done.message.tags.contains("batch"));
}

// Each case opens batch x from a!u@h to #c, sends its lines and closes it: nothing comes out,
// and every line of the batch is swallowed.
struct BatchCase {
    const char* name;
    std::vector<std::string> lines;
};

// The base fixture takes no parameters, so WithParamInterface is mixed in beside it. That way the
// cases reuse feed and outcome.
class IRCMultilineReceiverRefusalTest : public IRCMultilineReceiverTest,
                                        public ::testing::WithParamInterface<BatchCase> {};

TEST_P(IRCMultilineReceiverRefusalTest, ProducesNothing) {
    EXPECT_EQ(outcome(":a!u@h BATCH +x draft/multiline #c"), "opened");
    // Lines after the offending one must answer "consumed" too. With "unrelated" the remains of a
    // refused batch would be handled as ordinary messages.
    for (const auto& line : GetParam().lines) EXPECT_EQ(outcome(line), "consumed") << line;
    EXPECT_EQ(outcome("BATCH -x"), "consumed");
}

// Blank text includes the Unicode spaces U+3000, U+00A0 and U+2003. In the mixed cases the first
// line is valid by itself, and the second one spoils the whole batch, including the text already
// collected.
INSTANTIATE_TEST_SUITE_P(
    Batches, IRCMultilineReceiverRefusalTest,
    ::testing::Values(
        BatchCase{"Empty", {}},
        BatchCase{"OnlyBlankLines", {"@batch=x :a!u@h PRIVMSG #c :  ", "@batch=x :a!u@h PRIVMSG #c :"}},
        BatchCase{"OnlyUnicodeSpaces", {"@batch=x :a!u@h PRIVMSG #c :\u3000\u00a0", "@batch=x :a!u@h PRIVMSG #c :\u2003"}},
        BatchCase{"MixedCommands", {"@batch=x :a!u@h PRIVMSG #c :one", "@batch=x :a!u@h NOTICE #c :two"}},
        BatchCase{"MixedTargets", {"@batch=x :a!u@h PRIVMSG #c :one", "@batch=x :a!u@h PRIVMSG #d :two"}},
        BatchCase{"MixedSenders", {"@batch=x :a!u@h PRIVMSG #c :one", "@batch=x :b!u@h PRIVMSG #c :two"}},
        BatchCase{"ConcatOnFirstLine", {"@batch=x;draft/multiline-concat :a!u@h PRIVMSG #c :one"}},
        BatchCase{"TagMessage", {"@batch=x :a!u@h TAGMSG #c"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(IRCMultilineReceiverTest, OversizedBatchesProduceNothing) {
    feed(":a!u@h BATCH +x draft/multiline #c");
    // These lines fill the batch to exactly maximumLines, so the next one is what breaks it. The
    // overflow is silent: it shows only when the close yields no message.
    for (int i = 0; i < Receiver::maximumLines; ++i) feed("@batch=x :a!u@h PRIVMSG #c :l");
    EXPECT_EQ(outcome("@batch=x :a!u@h PRIVMSG #c :l"), "consumed");
    EXPECT_EQ(outcome("BATCH -x"), "consumed");

    const std::string piece(400, 'b');  // 326 lines fit; one more piece does not
    feed(":a!u@h BATCH +y draft/multiline #c");
    // Joined, 326 pieces of 400 bytes and the 325 line breaks between them make 130725 bytes. The
    // concatenated piece that follows adds no line break but still brings the total to 131125.
    for (int i = 0; i < 326; ++i) feed("@batch=y :a!u@h PRIVMSG #c :" + piece);
    EXPECT_EQ(outcome("@batch=y;draft/multiline-concat :a!u@h PRIVMSG #c :" + piece), "consumed");
    EXPECT_EQ(outcome("BATCH -y"), "consumed");

    // Exactly at the limit still completes.
    feed(":a!u@h BATCH +z draft/multiline #c");
    // The concat tag on the second line matters here: a line break in the join would be one byte
    // beyond the limit.
    feed("@batch=z :a!u@h PRIVMSG #c :" + std::string(Receiver::maximumBytes - 1, 'c'));
    feed("@batch=z;draft/multiline-concat :a!u@h PRIVMSG #c :c");
    EXPECT_TRUE(std::holds_alternative<Receiver::Completed>(feed("BATCH -z")));
}

TEST_F(IRCMultilineReceiverTest, RefusedOpeningsSwallowTheirLines) {
    acceptNew = false;
    EXPECT_EQ(outcome(":a!u@h BATCH +n draft/multiline #c"), "consumed");
    // Accepting again before any text arrives shows that the reference "n" itself is remembered as
    // refused. Its lines stay swallowed whatever the flag says later.
    acceptNew = true;
    EXPECT_EQ(outcome("BATCH +p draft/multiline #c"), "consumed");       // no source
    EXPECT_EQ(outcome(":a!u@h BATCH +q draft/multiline"), "consumed");  // no target
    EXPECT_EQ(outcome(":a!u@h BATCH +"), "consumed");                    // empty reference
    for (auto ref : {"n", "p", "q"}) {
        EXPECT_EQ(outcome("@batch=" + std::string(ref) + " :a!u@h PRIVMSG #c :x"), "consumed");
        EXPECT_EQ(outcome("BATCH -" + std::string(ref)), "consumed");
    }
    // Reopening an open reference drops it.
    feed(":a!u@h BATCH +r draft/multiline #c");
    feed("@batch=r :a!u@h PRIVMSG #c :x");
    // The second opening discards the text already collected and opens nothing new, so neither "x"
    // nor "y" comes out at the close.
    EXPECT_EQ(outcome(":a!u@h BATCH +r draft/multiline #c"), "consumed");
    EXPECT_EQ(outcome("@batch=r :a!u@h PRIVMSG #c :y"), "consumed");
    EXPECT_EQ(outcome("BATCH -r"), "consumed");
}

TEST_F(IRCMultilineReceiverTest, AtMostEightOpenBatches) {
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(outcome(":a!u@h BATCH +b" + std::to_string(i) + " draft/multiline #c"), "opened");
    // The ninth opening is refused without disturbing the eight that are open, and its reference
    // is remembered so that its text is swallowed below.
    EXPECT_EQ(outcome(":a!u@h BATCH +b8 draft/multiline #c"), "consumed");
    EXPECT_EQ(receiver.openBatches(), 8u);
    EXPECT_EQ(outcome("@batch=b8 :a!u@h PRIVMSG #c :x"), "consumed");
    // Interleaved batches are kept apart.
    feed("@batch=b1 :a!u@h PRIVMSG #c :one");
    feed("@batch=b2 :a!u@h PRIVMSG #c :two");
    feed("@batch=b1 :a!u@h PRIVMSG #c :more");
    // Closing b2 before b1 shows that batches are found by reference and not by the order in which
    // they were opened.
    EXPECT_EQ(outcome("BATCH -b2"), "completed PRIVMSG #c [two]");
    EXPECT_EQ(outcome("BATCH -b1"), "completed PRIVMSG #c [one\nmore]");
}

TEST_F(IRCMultilineReceiverTest, BatchesExpireAfterThirtySeconds) {
    feed(":a!u@h BATCH +x draft/multiline #c");
    feed("@batch=x :a!u@h PRIVMSG #c :one");
    // The limit runs from the opening, not from the latest line. The line "two" arrives one
    // nanosecond before the end and does not extend it, so at exactly 30 seconds the batch is gone
    // and "three" is swallowed.
    now += 30s - 1ns;
    EXPECT_EQ(outcome("@batch=x :a!u@h PRIVMSG #c :two"), "consumed");
    EXPECT_EQ(receiver.openBatches(), 1u);
    now += 1ns;
    EXPECT_EQ(outcome("@batch=x :a!u@h PRIVMSG #c :three"), "consumed");
    EXPECT_EQ(receiver.openBatches(), 0u);
    EXPECT_EQ(outcome("BATCH -x"), "consumed");
}

TEST_F(IRCMultilineReceiverTest, ForeignBatchesPassUntilTooManyWereDropped) {
    EXPECT_EQ(outcome("@batch=lr :s PRIVMSG me :x"), "unrelated");
    feed(":a!u@h BATCH +open draft/multiline #c");
    // Aborting drops the open batch but keeps its reference in mind, so text that still arrives
    // for it does not appear as separate messages.
    receiver.abort();
    EXPECT_EQ(outcome("@batch=open :a!u@h PRIVMSG #c :x"), "consumed");
    acceptNew = false;
    for (int i = 0; i < 128; ++i) feed(":a!u@h BATCH +d" + std::to_string(i) + " draft/multiline #c");
    // The same line passed as "unrelated" at the start. After "open" and 128 refused openings, a
    // reference the receiver never saw opened is swallowed as well, so other kinds of batches are
    // affected too.
    EXPECT_EQ(outcome("@batch=lr :s PRIVMSG me :x"), "consumed");
}

TEST_F(IRCMultilineReceiverTest, PrivateBatchFollowsTheSendersNewNickname) {
    feed(":a!u@h BATCH +x draft/multiline me");
    feed("@batch=x :a!u@h PRIVMSG me :hi");
    // Only the first line counts: "A" matches "a" under the case mapping and renames the sender to
    // "b". The second has no user and host in its source, and the third asks for a name that
    // starts with a digit, so both leave "b" in place.
    for (auto nick : {":A!u@h NICK b", ":b NICK c", ":b!u@h NICK 1bad"}) {
        auto message = model::IRCMessage::parse(nick);
        receiver.observeNickname(*message, model::IRCCaseMapping::rfc1459);
    }
    auto result = feed("BATCH -x");
    ASSERT_TRUE(std::holds_alternative<Receiver::Completed>(result));
    const auto& done = std::get<Receiver::Completed>(result);
    EXPECT_TRUE(done.addressedToOwn);
    EXPECT_EQ(done.message.routingNickname, "b");
}

}  // namespace
}  // namespace velkin::ircext
