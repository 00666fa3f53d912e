/*
 * Checks messages of several lines sent as one draft/multiline batch: an opening line with a
 * reference, the text lines tagged with it, and a closing line. Without echo-message the batch
 * ends as written when the closing line is out. With echoes it stays pending, together with its
 * row in outgoingEchoes, until the labelled echo, a refusal, the confirmation timeout or the end
 * of the connection settles it. Only one batch may be pending at a time. Tests read the wire line
 * by line through opening and quiet, and move the clock by hand to reach pacing and timeouts.
 */
#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"
#include "support/Patterns.h"

namespace velkin::irc {
namespace {

constexpr const char* multilineIdA = "11111111-1111-4111-8111-111111111111";
// The two limits come back from multilineLimits as {4096, 8}, and the last test exceeds the 8
// lines.
constexpr const char* batchCaps = "draft/multiline=max-bytes=4096,max-lines=8 batch message-tags";
constexpr const char* echoCaps =
    "draft/multiline=max-bytes=4096,max-lines=8 batch message-tags echo-message labeled-response";
// Holds exactly one group. The pattern in opening uses it twice and depends on that for its group
// numbers.
const std::string reference = "([0-9a-f-]{36})";

// Compares the status and the whole sentence, since the sentence is what the user reads, and
// prints the actual pair on a mismatch.
template <class T>
::testing::AssertionResult failsWith(const Result<T>& result, int status, std::string_view sentence) {
    if (result) return ::testing::AssertionFailure() << "succeeded";
    if (result.error().status != status || result.error().description != sentence)
        return ::testing::AssertionFailure() << result.error().status << " " << result.error().description;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult endsAs(const Result<MessageWriteOutcome>& result, MessageWriteOutcome expected) {
    if (!result) return ::testing::AssertionFailure() << result.error().status << " " << result.error().description;
    if (*result != expected) return ::testing::AssertionFailure() << "outcome " << static_cast<int>(*result);
    return ::testing::AssertionSuccess();
}


// Negotiates the capabilities by hand, because the offer carries values such as max-lines=8 that a
// test controls through joinA.
class IRCClientMultilineTest : public IRCClientSession {
protected:
    // Registers offering `capabilities` (values included), acknowledges what the client asks
    // for, and joins "#a".
    void joinA(std::string_view capabilities) {
        start(configuration({channel(multilineIdA, "#a")}));
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(":irc.test CAP * LS :" + std::string(capabilities));
        // What the client asks for is its own choice, so the request is read and acknowledged word
        // for word, whatever it contains.
        auto request = server.expectPrefix("CAP REQ :");
        ASSERT_TRUE(request);
        server.send(":irc.test CAP velkin ACK :" + request->substr(std::string_view("CAP REQ :").size()));
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(server.expectLine("JOIN #a"));
        server.send(":velkin!u@h JOIN #a");
        ASSERT_TRUE(server.expectLine("MODE #a"));
        ASSERT_TRUE(waitForStatus(multilineIdA, "joined"));
    }

    // Always uses row 42 and the multiline path. Pacing is off by default, so that batches go out
    // without moving the clock.
    Future<MessageWriteOutcome> sendBatch(std::string_view text, bool paced = false) {
        return client->sendMessage(text, multilineIdA, std::nullopt, std::nullopt, 42, true, paced);
    }

    // Reads the opening line and gives its batch reference and label ("" without one).
    std::pair<std::string, std::string> opening() {
        auto line = server.nextLine();
        const std::string text = line.value_or("");
        // The label part is optional as a whole. When it is absent its group is empty, which gives
        // the caller an empty label.
        const auto match = velkin::testing::matchWhole(
            text, "(?:@label=" + reference + " )?BATCH \\+" + reference + " draft/multiline #a");
        if (!match) {
            // ASSERT macros need a function that returns void, so this records the failure and
            // hands back empty strings; the caller's own comparisons then fail too.
            ADD_FAILURE() << text;
            return {};
        }
        // The groups are swapped: the label comes first on the wire, but callers get the reference
        // first because every test needs it.
        return {(*match)[2], (*match)[1]};
    }

    // Whether the client wrote nothing else before answering a PING sent now.
    bool quiet(std::string_view token) {
        // Replies keep their order, so a PONG as the very next line proves that nothing was
        // written before it. It also shows that the client has read everything the server sent
        // earlier.
        server.send("PING :" + std::string(token));
        return server.nextLine() == "PONG :" + std::string(token);
    }

    // Runs only what is ready and leaves the clock alone, so it can tell that a batch is still
    // waiting. It peeks, and the same future can be settled later.
    std::optional<Result<MessageWriteOutcome>> settled(Future<MessageWriteOutcome>& future) {
        loop.runReady();
        if (auto* result = future.peek()) return *result;
        return std::nullopt;
    }
};

TEST_F(IRCClientMultilineTest, WithoutEchoTheBatchSucceedsOnceItsLastLineIsWritten) {
    joinA(batchCaps);
    EXPECT_EQ(client->multilineLimits(), (ircext::IRCMultilineLimits{4096, 8}));
    // The blank line in the middle must survive as a PRIVMSG with empty text, or the receiver
    // would join the paragraphs.
    auto sent = sendBatch("one\n\ntwo");
    auto [ref, label] = opening();
    EXPECT_TRUE(label.empty());
    EXPECT_EQ(server.nextLine(), "@batch=" + ref + " PRIVMSG #a :one");
    EXPECT_EQ(server.nextLine(), "@batch=" + ref + " PRIVMSG #a :");
    EXPECT_EQ(server.nextLine(), "@batch=" + ref + " PRIVMSG #a :two");
    EXPECT_EQ(server.nextLine(), "BATCH -" + ref);
    EXPECT_TRUE(endsAs(settle(std::move(sent)), MessageWriteOutcome::written));
    // Nothing more is expected from the server, so neither the pending mark nor a row may remain
    // and block the next batch.
    EXPECT_FALSE(IRCClientTestPeer::multilinePending(*client));
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
}

TEST_F(IRCClientMultilineTest, PacedLinesWaitTheirWeightOnTheClock) {
    joinA(batchCaps);
    auto sent = sendBatch("hi", true);
    auto [ref, label] = opening();
    EXPECT_TRUE(quiet("a"));
    // The text line is due 350 ms after the opening. At 349 ms nothing may be out, and one more
    // millisecond releases it.
    loop.advance(349ms);
    EXPECT_TRUE(quiet("b"));
    loop.advance(1ms);
    EXPECT_EQ(server.nextLine(), "@batch=" + ref + " PRIVMSG #a :hi");
    // A short fragment weighs the smallest weight: ceil(0.15 x 350) = 53 ms.
    loop.advance(52ms);
    EXPECT_TRUE(quiet("c"));
    // The text is already on the wire, but the batch is not written until its closing line has
    // gone out.
    EXPECT_FALSE(settled(sent));
    loop.advance(1ms);
    EXPECT_EQ(server.nextLine(), "BATCH -" + ref);
    EXPECT_TRUE(endsAs(settle(std::move(sent)), MessageWriteOutcome::written));
}

TEST_F(IRCClientMultilineTest, TheLabeledEchoConfirmsTheBatchAndItsRow) {
    joinA(echoCaps);
    auto sent = sendBatch("whole message");
    auto [ref, label] = opening();
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(server.nextLine(), "@batch=" + ref + " PRIVMSG #a :whole message");
    EXPECT_EQ(server.nextLine(), "BATCH -" + ref);
    EXPECT_TRUE(quiet("written"));
    // Every line is out, yet with echo-message that is not enough: the future waits for the
    // server's confirmation.
    EXPECT_FALSE(settled(sent));
    ASSERT_EQ(IRCClientTestPeer::outgoingEchoes(*client).pending().size(), 1u);
    EXPECT_EQ(IRCClientTestPeer::outgoingEchoes(*client).pending()[0].label, label);

    // Another batch waits for this one; the first is unaffected.
    EXPECT_TRUE(endsAs(settle(sendBatch("second")), MessageWriteOutcome::notWritten));
    // Asking for the configuration names the reason, while the second send above reports only that
    // it was not written.
    EXPECT_TRUE(failsWith(client->multilineConfiguration("#a"), 409,
                          "Wait for the current multiline message before sending another."));
    EXPECT_TRUE(IRCClientTestPeer::multilinePending(*client));

    // An error without our label is someone else's.
    server.send("@label=other :irc.test FAIL BATCH MULTILINE_INVALID :Invalid");
    // Without a label a 417 could belong to any line, so it does not touch the batch.
    server.send(":irc.test 417 velkin :Input line was too long");
    // A single labelled PRIVMSG stands for the whole batch. It settles the future, ends the
    // pending state and gives row 42 the server's id.
    server.send("@label=" + label + ";msgid=srv-9 :velkin!u@h PRIVMSG #a :whole message");
    EXPECT_TRUE(endsAs(settle(std::move(sent)), MessageWriteOutcome::written));
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].messageId, 42);
    EXPECT_EQ(identities[0].reference.serverId, "srv-9");
    EXPECT_FALSE(IRCClientTestPeer::multilinePending(*client));
}

struct MultilineRefusalCase {
    // Becomes the test's suffix, where GoogleTest accepts letters, digits and underscores but no
    // spaces.
    std::string name;
    std::string line;  // %s stands for the batch's label
};

class IRCClientMultilineRefusalTest : public IRCClientMultilineTest,
                                      public ::testing::WithParamInterface<MultilineRefusalCase> {};

TEST_P(IRCClientMultilineRefusalTest, TheServersRefusalEndsTheBatchRefused) {
    joinA(echoCaps);
    auto sent = sendBatch("refused");
    auto [ref, label] = opening();
    // Waiting for the closing line makes sure that the refusal meets a complete batch that is
    // awaiting its echo.
    ASSERT_TRUE(server.expectLine("BATCH -" + ref));
    std::string line = GetParam().line;
    // The first case has no placeholder and goes out as it stands.
    if (auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, label);
    server.send(line);
    EXPECT_TRUE(endsAs(settle(std::move(sent)), MessageWriteOutcome::refusedByServer));
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
    EXPECT_TRUE(client->registered());
}

// The unlabelled FAIL counts because it names BATCH and a multiline code, and only one batch can
// be pending. The other two are general errors that could concern any line, so it is the label
// that ties them to the batch.
INSTANTIATE_TEST_SUITE_P(
    Lines, IRCClientMultilineRefusalTest,
    ::testing::Values(MultilineRefusalCase{"UnlabeledBatchFail", "FAIL BATCH MULTILINE_MAX_BYTES 4096 :Too long"},
                      MultilineRefusalCase{"LabeledNumeric", "@label=%s :irc.test 417 velkin :Input line was too long"},
                      MultilineRefusalCase{"LabeledFail", "@label=%s :irc.test FAIL PRIVMSG INVALID_TARGET :No"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IRCClientMultilineTest, AnUnconfirmedBatchTimesOutAndWithdrawsItsRow) {
    joinA(echoCaps);
    auto sent = sendBatch("waiting");
    auto [ref, label] = opening();
    ASSERT_TRUE(server.expectLine("BATCH -" + ref));
    // The confirmation time is 120 s, counted from the written batch: 60 and 59 leave it pending,
    // and the last second ends it.
    EXPECT_TRUE(quiet("written"));
    // The heartbeat is answered so that only the batch can time out.
    loop.advance(60s);
    ASSERT_EQ(server.nextLine(), "PING :velkin");
    // Without this answer the heartbeat would give the link up, and the batch would end for that
    // reason and not by its own timeout.
    server.send("PONG :velkin");
    EXPECT_TRUE(quiet("answered"));
    loop.advance(59s);
    EXPECT_FALSE(settled(sent));
    loop.advance(1s);
    auto result = settled(sent);
    ASSERT_TRUE(result);
    EXPECT_TRUE(endsAs(*result, MessageWriteOutcome::unconfirmed));
    // A row left behind could be matched by the late echo below and attach an id to a message
    // already reported as unconfirmed.
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
    // A late echo confirms nothing.
    server.send("@label=" + label + " :velkin!u@h PRIVMSG #a :waiting");
    server.send("PING :late");
    EXPECT_TRUE(server.expectLine("PONG :late"));
    EXPECT_TRUE(identities.empty());
}

TEST_F(IRCClientMultilineTest, LosingACapabilityWhilePendingFailsTheConnection) {
    joinA(echoCaps);
    auto sent = sendBatch("pending");
    auto [ref, label] = opening();
    ASSERT_TRUE(server.expectLine("BATCH -" + ref));
    // Without labels the echo could no longer be told apart, so the client gives up the
    // connection. The lines had already gone out, which makes the outcome unconfirmed and not
    // notWritten.
    server.send(":irc.test CAP velkin DEL :labeled-response");
    EXPECT_TRUE(endsAs(settle(std::move(sent)), MessageWriteOutcome::unconfirmed));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(),
              (StatusReport{"reconnecting",
                            "Multiline support changed before the message was confirmed. Retrying in 1s."}));
}

TEST_F(IRCClientMultilineTest, AConnectionLostBetweenPacedLinesWritesNothingMore) {
    joinA(batchCaps);
    auto sent = sendBatch("a\nb", true);
    auto [ref, label] = opening();
    // Only the opening line is out, and the first text line is still waiting for its pause.
    // Something was written, so the batch ends as unconfirmed.
    server.disconnect();
    EXPECT_TRUE(endsAs(settle(std::move(sent)), MessageWriteOutcome::unconfirmed));
    // The pause ends before the reconnect; the next step finds the batch gone.
    const auto written = server.transcript().size();
    // 400 ms lies past the 350 ms pause and before the 1s retry, so any growth of the transcript
    // would have to come from the old batch.
    loop.advance(400ms);
    loop.runReady();
    EXPECT_EQ(server.transcript().size(), written);
}

TEST_F(IRCClientMultilineTest, RefusalsBeforeAnythingIsWritten) {
    // The server offers batches but not draft/multiline, so asking for a multiline configuration
    // is refused.
    joinA("batch message-tags");
    EXPECT_TRUE(failsWith(client->multilineConfiguration("#a"), 409,
                          "This network no longer supports multiline messages. Send the lines separately."));
    client->stop();
    // joinA runs a second time on this fixture, and the first connection's reports must not mix
    // with those of the second.
    statuses.clear();

    joinA(batchCaps);
    // The two spellings show that service names are recognised without regard to case.
    for (std::string target : {"NickServ", "CHANSERV"})
        EXPECT_TRUE(failsWith(client->multilineConfiguration(target), 400,
                              "Send commands to IRC services one line at a time."));
    const auto written = server.transcript().size();
    // Nine lines against a limit of eight. The text is tiny, so the line count alone causes the
    // refusal.
    auto tooMany = client->validateMessage("1\n2\n3\n4\n5\n6\n7\n8\n9", "#a", std::nullopt, true);
    EXPECT_EQ(tooMany.error().description,
              "This server allows at most 8 IRC lines in one multiline message. Shorten the message before sending.");
    EXPECT_TRUE(endsAs(settle(sendBatch("1\n2\n3\n4\n5\n6\n7\n8\n9")), MessageWriteOutcome::notWritten));
    EXPECT_TRUE(quiet("nothing"));
    // The one added line is the PONG that answered quiet; the refused batch added none.
    EXPECT_EQ(server.transcript().size(), written + 1);
    EXPECT_FALSE(IRCClientTestPeer::multilinePending(*client));
}

}  // namespace
}  // namespace velkin::irc
