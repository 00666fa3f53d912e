/*
 * Checks what a store does with chat lines: that appending returns the same message later reads
 * give, how a reply finds its target by server id, which lines may be replied to, and that a
 * refused append leaves no rows. A test builds a line with the fixture's line(), changes the
 * fields its case needs and stores it through append() or, where a failure is expected,
 * appendMessage(). The outcome is read through the store's own queries and, where the tables
 * themselves matter, through raw, a second connection to the same file. Each test has a new
 * fixture, so its row counts and ids start from an empty database.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::Failure;
using testing::failure;
using testing::StoreMessageFixture;

// Adds to the fixture the two steps these tests share: reading one line back by id, and storing a
// line that already carries a server id.
class StoreMessagesTest : public StoreMessageFixture {
protected:
    // Asks for one id within one scope, so a line stored under another channel counts as not
    // found.
    model::ChatMessage readBack(std::int64_t id, const std::string& scope = channel) {
        auto lines = store->historyMessages(scope, {id});
        EXPECT_TRUE(lines) << lines.error().description;
        // EXPECT_TRUE above does not stop the function, so a failed result must be caught here
        // before front() is reached. ASSERT macros cannot be used in a function that returns a
        // value; the failure is recorded and an empty message returned.
        if (!lines || lines->size() != 1) {
            ADD_FAILURE() << "line " << id << " not found";
            return {};
        }
        return lines->front();
    }

    // The line is an incoming one of bob unless outgoing is set. Nothing here keeps server ids
    // unique: calling it twice with the same one is how the ambiguous case is made.
    std::int64_t withServerId(const std::string& text, const std::string& serverId, bool outgoing = false) {
        auto append = line(text);
        append.outgoing = outgoing;
        append.reference = model::IRCMessageReference{serverId, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        // The qualified name is needed because the local variable append hides the method.
        return StoreMessageFixture::append(append).id;
    }
};

// One kind of line for the round trip. make receives a ready line with sender, scope and time set
// and returns it changed; being a plain function pointer, it accepts only lambdas that capture
// nothing.
struct AppendCase {
    const char* name;
    MessageAppend (*make)(MessageAppend);
};

class StoreAppendRoundTripTest : public StoreMessagesTest, public ::testing::WithParamInterface<AppendCase> {};

// Compares the message returned by the append with two separate reads, by id and as the newest of
// the channel, so a field that is returned but not stored, or stored but not read, shows up.
TEST_P(StoreAppendRoundTripTest, ReadsBackAsTheReturnedMessage) {
    auto stored = append(GetParam().make(line("")));
    ASSERT_GT(stored.id, 0);
    auto read = readBack(stored.id);
    EXPECT_EQ(read, stored);
    // Texts compare canonically above; the bytes must survive as well.
    EXPECT_EQ(read.text, stored.text);
    // Checked by itself so that a difference in whether formatting is there at all is reported as
    // such.
    EXPECT_EQ(read.formatting.has_value(), stored.formatting.has_value());

    // The database holds just this one line, so a limit of 1 must give exactly it.
    auto newest = store->messages(channel, 1);
    ASSERT_TRUE(newest);
    ASSERT_EQ(newest->size(), 1u);
    EXPECT_EQ(newest->front(), stored);
}

// The names become part of the test names, so they must stay unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, StoreAppendRoundTripTest,
    ::testing::Values(
        AppendCase{"Plain", [](MessageAppend a) { a.text = "hello there"; return a; }},
        AppendCase{"Coloured", [](MessageAppend a) { a.text = "\x03" "04red\x0f and \x02" "bold"; return a; }},
        AppendCase{"Action", [](MessageAppend a) { a.text = "\x01" "ACTION waves\x01"; return a; }},
        AppendCase{"Mention",
                   [](MessageAppend a) {
                       a.text = "alice: look";
                       a.mention = true;
                       return a;
                   }},
        AppendCase{"Notice",
                   [](MessageAppend a) {
                       a.text = "server notice";
                       a.kind = model::MessageKind::notice;
                       return a;
                   }},
        AppendCase{"ActivityWithArt",
                   [](MessageAppend a) {
                       // An event line never keeps a layout, even with art for a text.
                       a.text = "\x03" "04\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88 joined";
                       a.activity = "join";
                       return a;
                   }},
        AppendCase{"OwnSend",
                   [](MessageAppend a) {
                       a.text = "sent from a phone";
                       a.outgoing = true;
                       a.delivery = model::Delivery::uncertain;
                       a.clientId = "0f8fad5b-d9cb-469f-a165-70867728950e";
                       a.countsUnread = false;
                       a.notificationEligible = false;
                       return a;
                   }},
        AppendCase{"WithNUL",
                   [](MessageAppend a) {
                       // The length is given because the constructor from a plain literal would
                       // stop at the NUL: 6 bytes of "before", the NUL and 5 of "after" make 12.
                       a.text = std::string("before\0after", 12);
                       return a;
                   }},
        AppendCase{"Unicode", [](MessageAppend a) { a.text = "cafe\xcc\x81 \xf0\x9f\x98\x80"; return a; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is four coloured block characters, with activity set. Formatting must still be there,
// but without a layout or code block, both in the returned message and after reading back.
TEST_F(StoreMessagesTest, ActivityLineKeepsOnlyPlainTextAndRuns) {
    auto stored = append([&] {
        auto a = line("\x03" "04\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88");
        a.activity = "topic";
        return a;
    }());
    ASSERT_TRUE(stored.formatting);
    EXPECT_FALSE(stored.formatting->layout);
    EXPECT_FALSE(stored.formatting->codeBlock);
    EXPECT_FALSE(readBack(stored.id).formatting->layout);
}

TEST_F(StoreMessagesTest, ReplyByServerIdQuotesItsTarget) {
    auto targetId = withServerId("\x02" "original\x02 words", "srv-1");
    auto target = store->referencedMessage(channel, "srv-1");
    // Two layers: the result says whether the lookup worked, the optional inside whether one line
    // was found. Both are checked before the target is used.
    ASSERT_TRUE(target);
    ASSERT_TRUE(*target);
    EXPECT_EQ((*target)->messageId, targetId);
    EXPECT_EQ((*target)->serverId, "srv-1");

    auto reply = line("answer");
    // The reply has its own server id, srv-2, and names srv-1 as the line it answers; the row
    // checked below keeps the two apart.
    reply.reference = model::IRCMessageReference{"srv-2", "srv-1", "carol", "#chan", std::nullopt};
    reply.replyTarget = **target;
    auto stored = append(reply);
    ASSERT_TRUE(stored.reply);
    EXPECT_EQ(stored.reply->messageId, targetId);
    EXPECT_EQ(stored.reply->sender, "bob");
    // The quote is plain text: the bold codes around "original" are gone.
    EXPECT_EQ(stored.reply->text, "original words");
    EXPECT_EQ(readBack(stored.id), stored);
    EXPECT_EQ(raw->rows("SELECT server_id, reply_to_id, reply_server_id, server_account, wire_target FROM "
                        "message_references WHERE message_id = " + std::to_string(stored.id)),
              (std::vector<std::vector<std::string>>{{"srv-2", std::to_string(targetId), "srv-1", "carol", "#chan"}}));
}

// Two lines share the id "dup", so neither may be picked. The lookup succeeds with no target, and
// the reply is still stored.
TEST_F(StoreMessagesTest, AmbiguousServerIdLeavesAnEmptyReply) {
    withServerId("one", "dup");
    withServerId("two", "dup");
    auto target = store->referencedMessage(channel, "dup");
    ASSERT_TRUE(target);
    EXPECT_FALSE(*target);

    auto reply = line("which one?");
    reply.reference = model::IRCMessageReference{std::nullopt, "dup", std::nullopt, std::nullopt, std::nullopt};
    auto stored = append(reply);
    ASSERT_TRUE(stored.reply);
    // The reply is present but empty, which keeps the line recognisable as an answer although its
    // target is unknown.
    EXPECT_EQ(*stored.reply, model::MessageReply{});
    EXPECT_EQ(readBack(stored.id), stored);
    EXPECT_EQ(raw->value("SELECT reply_to_id IS NULL FROM message_references WHERE message_id = " +
                         std::to_string(stored.id)),
              "1");
}

// A reference with neither a server id nor a reply id is not worth a row, even when its last two
// fields are filled.
TEST_F(StoreMessagesTest, WireTargetAloneWritesNoReferenceRow) {
    auto append = line("plain");
    append.reference = model::IRCMessageReference{std::nullopt, std::nullopt, std::nullopt, "#chan", "bob"};
    StoreMessageFixture::append(append);
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_references"), "0");
}

// Naming a server id to answer is enough for the refusal, though no line has that id. This calls
// appendMessage directly because append() would report the failure as a test error.
TEST_F(StoreMessagesTest, NoticeReplyIsRefusedAndNothingStored) {
    auto notice = line("a notice");
    notice.kind = model::MessageKind::notice;
    notice.reference = model::IRCMessageReference{std::nullopt, "srv-1", std::nullopt, std::nullopt, std::nullopt};
    auto stored = store->appendMessage(notice);
    ASSERT_FALSE(stored);
    EXPECT_EQ(failure(stored), (Failure{400, "Only chat messages can be replies."}));
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(StoreMessagesTest, FailedAppendLeavesNothingBehind) {
    appendText("first");
    auto before = store->readState(channel);
    ASSERT_TRUE(before);

    // The receipt keeps this client id for both sends below; only the line's own client id changes
    // for the second.
    DirectCommandReceipt receipt{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "net", "carol",
                                 model::IRCCaseMapping::rfc1459, "hi", channel};
    auto send = line("hi");
    send.outgoing = true;
    send.delivery = model::Delivery::uncertain;
    send.clientId = receipt.clientId;
    send.directCommandReceipt = receipt;
    append(send);

    // The same receipt again fails after the message row was written: all of it goes.
    send.clientId = "9b2b7a3c-3b7e-4f39-8e8e-2a6c2f0d4e11";
    // A text of its own lets the first query look for the failed line by name.
    send.text = "second attempt";
    // Taken after the two good appends and compared at the end, so the failed one must not move
    // the read state either.
    auto state = store->readState(channel);
    ASSERT_TRUE(state);
    auto failed = store->appendMessage(send);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM messages WHERE text = 'second attempt'"), "0");
    // The two are "first" and "hi"; flags and search entries must match them one for one, with
    // nothing left pending.
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM messages"), "2");
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_flags"), "2");
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_search"), "2");
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_search_pending"), "0");
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code_pending"), "0");
    EXPECT_EQ(store->readState(channel).value(), *state);
}

// Replies can arrive before the line they answer has its server id. Attaching that id links all
// 250 of them in the database, while the returned list stops at 200: the own line and 199 replies.
TEST_F(StoreMessagesTest, EchoLinksEveryWaitingReplyAndListsTwoHundred) {
    auto sent = line("my question");
    sent.outgoing = true;
    sent.delivery = model::Delivery::uncertain;
    sent.clientId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    auto own = append(sent).id;
    for (int i = 0; i < 250; ++i) {
        auto reply = line("answer " + std::to_string(i));
        // No line has the id "echo-1" yet, so these replies are stored without a target.
        reply.reference = model::IRCMessageReference{std::nullopt, "echo-1", std::nullopt, std::nullopt, std::nullopt};
        append(reply);
    }

    auto attached = store->attachOutgoingReference(
        channel, own, model::IRCMessageReference{"echo-1", std::nullopt, "me", "#chan", std::nullopt});
    ASSERT_TRUE(attached) << attached.error().description;
    // The list covers 200 of 251 changed lines, and reset is set; in the next test, where one line
    // changes, it is not.
    EXPECT_TRUE(attached->reset);
    ASSERT_EQ(attached->messages.size(), 200u);
    EXPECT_EQ(attached->messages.front().id, own);
    EXPECT_EQ(attached->messages[1].reply->messageId, own);
    EXPECT_EQ(attached->messages[1].reply->text, "my question");
    // Counted in the table because the list cannot show the replies past its limit.
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_references WHERE reply_to_id = " + std::to_string(own)),
              "250");
}

TEST_F(StoreMessagesTest, EchoBindsAnOwnLineToOneServerIdOnly) {
    auto sent = line("mine");
    sent.outgoing = true;
    auto own = append(sent).id;
    auto theirs = withServerId("theirs", "taken");

    auto reference = [](std::optional<std::string> id, const char* account, const char* target) {
        return model::IRCMessageReference{std::move(id), std::nullopt, account, target, std::nullopt};
    };
    // Without a server id nothing happens; a server id of another line is refused.
    EXPECT_TRUE(store->attachOutgoingReference(channel, own, reference(std::nullopt, "me", "#a"))->messages.empty());
    // "taken" already belongs to the line stored above, so the own line stays unbound and can
    // still take "mine-1" below.
    EXPECT_TRUE(store->attachOutgoingReference(channel, own, reference("taken", "me", "#a"))->messages.empty());
    // Not an own line.
    EXPECT_TRUE(store->attachOutgoingReference(channel, theirs, reference("fresh", "me", "#a"))->messages.empty());

    auto first = store->attachOutgoingReference(channel, own, reference("mine-1", "me", "#a"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->messages.size(), 1u);
    EXPECT_FALSE(first->reset);
    // The same id again refreshes the wire target only; another id is ignored.
    EXPECT_EQ(store->attachOutgoingReference(channel, own, reference("mine-1", "other", "#b"))->messages.size(), 1u);
    EXPECT_TRUE(store->attachOutgoingReference(channel, own, reference("mine-2", "me", "#c"))->messages.empty());
    // The row tells which calls took effect: "#b" came from the repeated id, the account "other"
    // was not taken over, and "mine-2" with "#c" changed nothing.
    EXPECT_EQ(raw->rows("SELECT server_id, server_account, wire_target FROM message_references WHERE message_id = " +
                        std::to_string(own)),
              (std::vector<std::vector<std::string>>{{"mine-1", "me", "#b"}}));
}

// An event line, an own line still uncertain and a line of another channel all give the same 409.
// An id of 0 is a bad request instead, with status 400.
TEST_F(StoreMessagesTest, ReplyTargetAdmitsOnlyDeliveredChatLines) {
    auto received = withServerId("hello", "r1");
    auto event = [&] {
        auto a = line("joined");
        a.activity = "join";
        return append(a).id;
    }();
    auto pending = [&] {
        auto a = line("not yet sent");
        a.outgoing = true;
        a.delivery = model::Delivery::uncertain;
        return append(a).id;
    }();

    auto target = store->replyTarget(channel, received);
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, (model::MessageReplyTarget{received, "bob", "hello", "r1"}));

    const Failure unavailable{409,
                               "The original message is unavailable in this conversation. Cancel the reply to send "
                               "a new message."};
    EXPECT_EQ(failure(store->replyTarget(channel, event)), unavailable);
    EXPECT_EQ(failure(store->replyTarget(channel, pending)), unavailable);
    EXPECT_EQ(failure(store->replyTarget(otherChannel, received)), unavailable);
    EXPECT_EQ(failure(store->replyTarget(channel, 0)), (Failure{400, "Reply message IDs must be positive."}));

    // Once submitted, the line that was refused above can be answered.
    ASSERT_TRUE(store->setDelivery(pending, model::Delivery::submitted));
    EXPECT_TRUE(store->replyTarget(channel, pending));
    // The column refuses a word of no delivery.
    raw->rows("UPDATE messages SET delivery = 'lost' WHERE id = " + std::to_string(pending));
    // The result of the raw update is not looked at; reading the line back shows that the old
    // delivery stayed.
    EXPECT_EQ(readBack(pending).delivery, model::Delivery::submitted);
}

TEST_F(StoreMessagesTest, HistoryMessagesKeepsToItsConversation) {
    auto a = appendText("a");
    auto other = appendText("elsewhere", otherChannel);
    auto b = appendText("b");
    EXPECT_TRUE(store->historyMessages(channel, {})->empty());
    // Out of order, with b twice and one id from the other channel: the answer is a then b, once
    // each, and the foreign id is left out without an error.
    auto lines = store->historyMessages(channel, {b, other, a, b});
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[0].id, a);
    EXPECT_EQ((*lines)[1].id, b);
}

// g++ 12 at -O2 takes the std::string concatenations below for reads and writes out of

// bounds, false positives of its bounds warnings once operator+ is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
// The lines go in through the raw connection, past the store's append, since only the reading of a
// long id list is tested.
TEST_F(StoreMessagesTest, HistoryMessagesReadsMoreIdsThanOneStatementBinds) {
    std::vector<std::int64_t> ids;
    // One transaction around the inserts; otherwise SQLite would commit each of the 450
    // separately.
    raw->execute("BEGIN");
    for (int i = 0; i < 450; ++i)
        raw->execute(std::string("INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES('") +
                     channel + "', 'bob', 'x', '2026-01-01T00:00:00.000Z', 0, 'received')");
    raw->execute("COMMIT");
    // Relies on the table being empty before, so that SQLite numbers the rows from 1 to 450.
    for (int i = 1; i <= 450; ++i) ids.push_back(i);
    auto lines = store->historyMessages(channel, ids);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 450u);
    // With the size, this shows that the ids at the end of the list were read too, and that their
    // lines come last.
    EXPECT_EQ(lines->back().id, 450);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace velkin::store
