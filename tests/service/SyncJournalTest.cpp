/*
 * Checks how the journal numbers changes, answers cursors with deltas or resets, and parks polls
 * until a change concerns them. The tests take a cursor, append changes, then ask again with the
 * old cursor or look at a parked future, driving time by hand through the loop. Later tests add
 * groups that are held and released under commit numbers, where a change enters the journal after
 * its commit is reported on disk. The last ones compare the journal with small models in which
 * change n must receive revision n, so a lost, repeated or reordered change shows as a wrong
 * number.
 */
#include "core/service/SyncJournal.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::service {
namespace {

using Delta = SyncJournal::Delta;

// Sender, time and delivery are fixed, so two messages from here differ in id and text alone.
model::ChatMessage line(std::int64_t id, std::string text = "hello") {
    model::ChatMessage message;
    message.id = id;
    message.sender = "alice";
    message.text = std::move(text);
    message.time = "2026-01-01T00:00:00.000Z";
    message.delivery = model::Delivery::received;
    return message;
}

store::ReadState readState(std::string conversationId, std::int64_t revision) {
    store::ReadState state;
    state.conversationId = std::move(conversationId);
    state.revision = revision;
    return state;
}

// Gives each test a fresh journal at revision 0 with no entries. The loop is declared before the
// journal because the journal is constructed from it, and so it is also destroyed after it.
class SyncJournalTest : public ::testing::Test {
protected:
    // With manual time the clock moves when a test calls `advance`, so time-outs can be checked to
    // the millisecond without waiting.
    platform::Loop loop{platform::Loop::Time::manual};
    SyncJournal journal{loop};

    // Asking without a cursor yields a reset whose cursor names the present revision. That makes
    // it a bookmark: changes appended afterwards are what a later call with it should report.
    std::string cursorFor(const std::optional<std::string>& conversationId) {
        return journal.changes(std::nullopt, conversationId).cursor;
    }

    // Reads an answer without waiting for it. A future that is still pending fails the
    // expectation, and the static error result gives the reference something valid to point at, so
    // the test goes on instead of dereferencing null.
    static const Result<Delta>& settled(const Future<Delta>& future) {
        auto* result = future.peek();
        // A fatal ASSERT needs a function returning void, hence EXPECT here and the fallback
        // below.
        EXPECT_NE(result, nullptr) << "the poll is still waiting";
        static const Result<Delta> none = APIError::internal();
        return result ? *result : none;
    }

    // Ids run upward from `firstId`, so `count` 3 with the default gives 1, 2 and 3. The empty
    // last field means no read state travels with the message. Tests pass another `firstId` to
    // keep ids distinct between batches.
    void appendMessages(const std::string& conversationId, int count, std::int64_t firstId = 1) {
        for (int i = 0; i < count; ++i) journal.append(SyncJournal::Message{conversationId, line(firstId + i), {}});
    }
};

// MARK: cursors

TEST_F(SyncJournalTest, FreshJournalAnswersItsOwnCursorWithAnEmptyDelta) {
    // Revision 0 with no entries is a valid position: nothing lies after it, so the answer is
    // empty and not a reset.
    auto delta = journal.changes(cursorFor("a"), "a");
    EXPECT_FALSE(delta.reset);
    EXPECT_FALSE(delta.metadataChanged);
    EXPECT_TRUE(delta.messages.empty());
    EXPECT_TRUE(delta.readStates.empty());
}

TEST_F(SyncJournalTest, CursorTextIsUnpaddedBase64URLOfSortedCompactJSON) {
    // The conversation id holds characters that are special in URLs or base64, which must survive
    // the round trip unchanged.
    SyncJournal::Cursor cursor{"EPOCH", 7, "conv/+?"};
    auto text = SyncJournal::encode(cursor);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    std::string standard = text;
    // Turns the URL alphabet back into the standard one and pads to a multiple of four, so that
    // the plain base64 decoder can check the JSON independently of `decode`.
    for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (standard.size() % 4) standard += '=';
    EXPECT_EQ(platform::base64Decode(standard), R"({"conversationId":"conv/+?","epoch":"EPOCH","revision":7})");
    EXPECT_EQ(SyncJournal::decode(text), cursor);
    // Without a conversation the cursor must come back with an empty optional, not an empty
    // string.
    EXPECT_EQ(SyncJournal::decode(SyncJournal::encode({"EPOCH", 0, std::nullopt})),
              (SyncJournal::Cursor{"EPOCH", 0, std::nullopt}));
    // A device may send any conversation id; the cursor carries it escaped.
    SyncJournal::Cursor odd{"EPOCH", 18446744073709551615u, "a\"b\\c\x01\u00e9"};
    // The revision is the largest 64-bit unsigned value, which a number kept as a double would not
    // hold exactly. The quote, backslash and control character are escaped in the JSON, while the
    // accented letter stays as its own bytes.
    auto oddText = SyncJournal::encode(odd);
    EXPECT_EQ(platform::base64URLDecode(oddText),
              "{\"conversationId\":\"a\\\"b\\\\c\\u0001\u00e9\",\"epoch\":\"EPOCH\",\"revision\":18446744073709551615}");
    EXPECT_EQ(SyncJournal::decode(oddText), odd);
}

// Lets a test hand `decode` JSON that `encode` would not write, such as an array or a negative
// revision.
std::string cursorOfJSON(std::string_view json) { return platform::base64URLEncode(json); }

TEST_F(SyncJournalTest, DecodeRefusesMalformedCursors) {
    // Refusals in order: text that is not base64, JSON that is not an object, a missing revision,
    // a negative one, a fractional one, and an epoch that is not a string.
    EXPECT_FALSE(SyncJournal::decode("!!!"));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON("[1]")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E"})")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":-1})")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":1.5})")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":1,"revision":1})")));
    // Unknown keys are tolerated, the full unsigned range is accepted, and an explicit null
    // conversation does not spoil the cursor.
    EXPECT_TRUE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":18446744073709551615,"x":1})")));
    EXPECT_TRUE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":1,"conversationId":null})")));

    // 512 bytes are read; one more is refused before decoding.
    std::string padded = R"({"epoch":"E","revision":1,"pad":")";
    while (cursorOfJSON(padded + "\"}").size() < 512) padded += "x";
    auto exact = cursorOfJSON(padded + "\"}");
    ASSERT_EQ(exact.size(), 512u);
    EXPECT_TRUE(SyncJournal::decode(exact));
    // Two more bytes make 386, which encode to 515 characters. Unpadded base64 has no text of 513
    // characters, so the step over the limit is larger than one.
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(padded + "xx\"}")));
}

// One cursor the journal must not continue from, with the conversation the caller asks about. The
// cursor is a function because the epoch is known only once the test's journal exists.
struct RefusedCursor {
    std::string name;
    std::function<std::optional<std::string>(SyncJournal&)> cursor;
    std::optional<std::string> conversationId;
};

class SyncJournalRefusalTest : public SyncJournalTest, public ::testing::WithParamInterface<RefusedCursor> {};

TEST_P(SyncJournalRefusalTest, AnswersAResetDelta) {
    // Puts the journal at revision 3, so that a cursor at 1 is in range and one at 4 is ahead of
    // it.
    appendMessages("a", 3);
    auto cursor = GetParam().cursor(journal);
    auto delta = journal.changes(cursor, GetParam().conversationId);
    EXPECT_TRUE(delta.reset);
    EXPECT_TRUE(delta.metadataChanged);
    EXPECT_TRUE(delta.messages.empty());
    EXPECT_TRUE(delta.readStates.empty());
    // The reset hands out a usable cursor: present epoch, present revision, and the conversation
    // of the request rather than that of the refused cursor.
    EXPECT_EQ(delta.cursor, SyncJournal::encode({journal.epoch(), 3, GetParam().conversationId}));
}

// Each row breaks one condition. The three conversation rows use the right epoch and a revision in
// range, so the mismatch between cursor and request is the sole reason to reset, also when one
// side has no conversation. The row names become test name suffixes and so must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cursors, SyncJournalRefusalTest,
    ::testing::Values(
        RefusedCursor{"None", [](SyncJournal&) { return std::nullopt; }, "a"},
        RefusedCursor{"Garbage", [](SyncJournal&) { return std::string("not a cursor"); }, "a"},
        RefusedCursor{"OtherEpoch", [](SyncJournal&) { return SyncJournal::encode({"OLD", 1, "a"}); }, "a"},
        RefusedCursor{"Ahead", [](SyncJournal& j) { return SyncJournal::encode({j.epoch(), 4, "a"}); }, "a"},
        RefusedCursor{"OtherConversation", [](SyncJournal& j) { return SyncJournal::encode({j.epoch(), 1, "a"}); },
                      "b"},
        RefusedCursor{"ConversationDropped", [](SyncJournal& j) { return SyncJournal::encode({j.epoch(), 1, "a"}); },
                      std::nullopt},
        RefusedCursor{"ConversationAdded",
                      [](SyncJournal& j) { return SyncJournal::encode({j.epoch(), 1, std::nullopt}); }, "a"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncJournalTest, KeepsTheNewest1024Changes) {
    auto cursor = cursorFor("a");
    journal.append(SyncJournal::Metadata{});
    // Taken at revision 1, after the metadata change, while `cursor` stands at 0. The two differ
    // by one change, which is what places them on either side of the limit below.
    auto old = cursorFor("a");
    // Revisions 2 to 1024 fill the journal exactly. The cursor at 0 needs entries 1 to 1024, and
    // all are still there.
    appendMessages("b", 1023);
    EXPECT_FALSE(journal.changes(cursor, "a").reset);
    // Revision 1025 pushes out entry 1. The cursor at 0 now misses a change and must reset, while
    // the one at 1 needs 2 to 1025 and still gets a delta.
    appendMessages("b", 1);
    EXPECT_EQ(journal.entries().size(), SyncJournal::capacity);
    EXPECT_TRUE(journal.changes(cursor, "a").reset) << "1025 changes behind";
    auto delta = journal.changes(old, "a");
    EXPECT_FALSE(delta.reset) << "1024 changes behind";
    // The metadata change is revision 1, which the cursor at 1 has already seen.
    EXPECT_FALSE(delta.metadataChanged);
}

TEST_F(SyncJournalTest, MoreThan200MessagesOfTheConversationBecomeAReset) {
    auto cursor = cursorFor("a");
    appendMessages("a", 200);
    // Messages of another conversation do not count towards the limit of 200, though they advance
    // the revision to 250.
    appendMessages("b", 50, 1000);
    auto delta = journal.changes(cursor, "a");
    ASSERT_FALSE(delta.reset);
    EXPECT_EQ(delta.messages.size(), 200u);
    // The 201st message of `a` after the cursor tips the answer into a reset. The journal holds
    // just 251 entries here, so its capacity plays no part.
    appendMessages("a", 1, 5000);
    EXPECT_TRUE(journal.changes(cursor, "a").reset);
}

TEST_F(SyncJournalTest, DeltaHoldsTheNewestFormOfEachMessageAndReadState) {
    auto cursor = cursorFor("a");
    // Message 2 comes twice and `a` has read states 1 and 2, so the delta has to keep the later of
    // each. Ids and conversations are appended out of order to show that the result is sorted, by
    // message id and by conversation id.
    journal.append(SyncJournal::Message{"a", line(2, "first"), readState("a", 1)});
    journal.append(SyncJournal::Message{"a", line(1, "older"), std::nullopt});
    journal.append(SyncJournal::Message{"a", line(2, "edited"), std::nullopt});
    journal.append(SyncJournal::ReadStateChanged{readState("c", 1)});
    journal.append(SyncJournal::Message{"b", line(9), readState("b", 4)});
    journal.append(SyncJournal::ReadStateChanged{readState("a", 2)});
    journal.append(SyncJournal::Typing{"b"});
    journal.append(SyncJournal::Members{"a"});

    auto delta = journal.changes(cursor, "a");
    ASSERT_FALSE(delta.reset);
    ASSERT_EQ(delta.messages.size(), 2u);
    EXPECT_EQ(delta.messages[0].id, 1);
    EXPECT_EQ(delta.messages[1].text, "edited");
    ASSERT_EQ(delta.readStates.size(), 3u);
    EXPECT_EQ(delta.readStates[0], readState("a", 2));
    // Read states of other conversations are listed too, unlike their messages: `b` arrived with a
    // message and `c` on its own.
    EXPECT_EQ(delta.readStates[1].conversationId, "b");
    EXPECT_EQ(delta.readStates[2].conversationId, "c");
    EXPECT_TRUE(delta.membersChanged);
    EXPECT_FALSE(delta.typingChanged) << "typing in another conversation";
    EXPECT_FALSE(delta.profilesChanged);
    EXPECT_FALSE(delta.metadataChanged);
}

// MARK: long poll

TEST_F(SyncJournalTest, PollWithoutCursorAnswersAtOnceThenItsCursorParks) {
    auto first = journal.poll(std::nullopt, "a");
    // No id means the poll took no waiting place, so there is nothing to cancel.
    EXPECT_FALSE(first.id);
    const auto& reset = settled(first.future);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);

    // The cursor from the reset is current, so there is nothing to tell and the poll waits.
    auto second = journal.poll(reset->cursor, "a");
    EXPECT_TRUE(second.id);
    EXPECT_FALSE(second.future.settled());
    EXPECT_EQ(journal.waitingPolls(), 1u);
}

TEST_F(SyncJournalTest, ParkedPollWakesForItsConversationOnly) {
    auto forA = journal.poll(cursorFor("a"), "a");
    auto withoutConversation = journal.poll(cursorFor(std::nullopt), std::nullopt);
    ASSERT_TRUE(forA.id && withoutConversation.id);

    // A message of `b` without a read state concerns neither poll. Had it answered the poll for
    // `a`, the typing flag checked below would be missing from that answer.
    journal.append(SyncJournal::Message{"b", line(1), std::nullopt});
    journal.append(SyncJournal::Typing{"a"});
    EXPECT_FALSE(withoutConversation.future.settled()) << "nothing for a poll without a conversation";
    // The loop has not been run: outside a held group, `append` itself answers the polls it
    // concerns.
    const auto& woken = settled(forA.future);
    ASSERT_TRUE(woken);
    EXPECT_TRUE(woken->typingChanged);
    EXPECT_TRUE(woken->messages.empty()) << "the message of b is not listed for a";

    // The read state is what wakes the poll without a conversation; the message it came with stays
    // out of the delta.
    journal.append(SyncJournal::Message{"b", line(2), readState("b", 1)});
    const auto& counters = settled(withoutConversation.future);
    ASSERT_TRUE(counters);
    EXPECT_TRUE(counters->messages.empty());
    ASSERT_EQ(counters->readStates.size(), 1u);
    EXPECT_EQ(counters->readStates[0].conversationId, "b");
    EXPECT_EQ(journal.waitingPolls(), 0u);
}

TEST_F(SyncJournalTest, ParkedPollTimesOutAfterTenSeconds) {
    auto cursor = cursorFor("a");
    auto poll = journal.poll(cursor, "a");
    // One millisecond short of the limit must leave the poll waiting, and the next millisecond
    // must end it.
    loop.advance(SyncJournal::pollTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(poll.future.settled());
    loop.advance(std::chrono::milliseconds(1));
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->reset);
    // Nothing was recorded, so the time-out is an empty delta and not an error, and the device can
    // poll again with the same cursor.
    EXPECT_EQ(delta->cursor, cursor);
    EXPECT_TRUE(delta->messages.empty());
    EXPECT_EQ(journal.waitingPolls(), 0u);
}

TEST_F(SyncJournalTest, TimeOutCarriesTheNewerCursorOfChangesElsewhere) {
    auto cursor = cursorFor("a");
    auto poll = journal.poll(cursor, "a");
    // Does not wake the poll, but moves the journal to revision 1. Returning that cursor at the
    // time-out spares the next poll from starting before this change again.
    journal.append(SyncJournal::Message{"b", line(1), std::nullopt});
    loop.advance(SyncJournal::pollTimeout);
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->reset);
    EXPECT_NE(delta->cursor, cursor);
    EXPECT_TRUE(delta->messages.empty());
}

TEST_F(SyncJournalTest, DifferentlySpelledCurrentCursorIsAnsweredWithTheCanonicalText) {
    // A conversation id whose cursor lost padding when it was made canonical.
    std::string conversation = "a";
    while (cursorFor(conversation).size() % 4 == 0) conversation += "a";
    // The loop above lengthens the id until the cursor's length is no multiple of four, so there
    // is padding to put back: a remainder of 2 takes two signs, a remainder of 3 takes one.
    auto canonical = cursorFor(conversation);
    auto poll = journal.poll(canonical + std::string(4 - canonical.size() % 4, '='), conversation);
    // The padded text decodes to the current position, yet the poll answers at once instead of
    // parking, so the device gets the canonical spelling to use from then on.
    EXPECT_FALSE(poll.id);
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->reset);
    EXPECT_EQ(delta->cursor, canonical);
}

TEST_F(SyncJournalTest, The129thParkedPollIsRefused) {
    auto cursor = cursorFor("a");
    std::vector<SyncJournal::Poll> parked;
    // All use the same current cursor, so each one parks and the places fill up exactly.
    for (std::size_t i = 0; i < SyncJournal::maximumWaiters; ++i) parked.push_back(journal.poll(cursor, "a"));
    auto refused = journal.poll(cursor, "a");
    // The refusal is a settled future holding an error, and it takes no id.
    EXPECT_FALSE(refused.id);
    const auto& error = settled(refused.future);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().status, 429);
    EXPECT_EQ(error.error().description, "Too many pending sync requests.");

    // Without a cursor the answer is an immediate reset that needs no waiting place, so the full
    // list does not matter.
    auto answered = journal.poll(std::nullopt, "a");
    EXPECT_TRUE(settled(answered.future)) << "a poll that has something to say is never refused";

    journal.cancel(*parked.front().id);
    EXPECT_TRUE(journal.poll(cursor, "a").id) << "a freed place parks again";
}

TEST_F(SyncJournalTest, CancelledPollFailsAndIsNeverAnsweredAgain) {
    auto poll = journal.poll(cursorFor("a"), "a");
    // Cancelling settles the future with an error instead of leaving it pending.
    journal.cancel(*poll.id);
    const auto& failed = settled(poll.future);
    EXPECT_FALSE(failed);
    // Cancelling the same id again must do no harm. Running past the time-out and appending
    // afterwards check that neither the timer nor a change finds the poll any more.
    journal.cancel(*poll.id);
    loop.advance(SyncJournal::pollTimeout * 2);
    journal.append(SyncJournal::Metadata{});
    EXPECT_EQ(journal.waitingPolls(), 0u);
}

TEST_F(SyncJournalTest, InvalidateResetsParkedPollsWhileShutdownFailsThem) {
    auto reset = journal.poll(cursorFor("a"), "a");
    // Same position as the parked poll's cursor, kept to show that the old epoch is refused after
    // the invalidation.
    auto oldCursor = cursorFor("a");
    auto oldEpoch = journal.epoch();
    journal.invalidate();
    EXPECT_NE(journal.epoch(), oldEpoch);
    const auto& delta = settled(reset.future);
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->reset);
    // The new epoch counts from revision 0 again, so a bare revision from the old one would be
    // ambiguous; the changed epoch is what makes old cursors reset.
    EXPECT_EQ(SyncJournal::decode(delta->cursor), (SyncJournal::Cursor{journal.epoch(), 0, "a"}));
    EXPECT_TRUE(journal.changes(oldCursor, "a").reset);

    // Gives the new epoch one entry, so that the check after the shutdown can tell kept entries
    // from a cleared journal.
    appendMessages("a", 1);
    auto failed = journal.poll(cursorFor("a"), "a");
    journal.shutdown();
    EXPECT_FALSE(settled(failed.future));
    EXPECT_EQ(journal.revision(), 1u) << "shutdown keeps the entries";
}

TEST_F(SyncJournalTest, HeldChangesReachNoPollUntilReleasedAndDiscardedOnesNever) {
    auto poll = journal.poll(cursorFor("c1"), "c1");
    ASSERT_TRUE(poll.id);
    // From here appended changes collect in a group outside the journal until `release` or
    // `discardHeld` decides their fate.
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(1, "lost"), std::nullopt});
    loop.runReady();
    EXPECT_FALSE(poll.future.settled());
    journal.discardHeld();
    EXPECT_TRUE(journal.entries().empty());
    // A discarded group uses up no revision, so the parked poll's cursor at 0 is still current.
    EXPECT_EQ(journal.revision(), 0u);

    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(2, "first"), std::nullopt});
    journal.append(SyncJournal::Message{"c1", line(3, "second"), std::nullopt});
    EXPECT_TRUE(journal.entries().empty());
    journal.release();
    EXPECT_EQ(journal.revision(), 2u);
    // The poll is answered when the loop runs, after the whole group is in, so one delta can carry
    // both messages.
    loop.runReady();
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    ASSERT_EQ(delta->messages.size(), 2u) << "one answer carries every released change";
    EXPECT_EQ(delta->messages[0].text, "first");
    EXPECT_EQ(delta->messages[1].text, "second");
}

TEST_F(SyncJournalTest, HeldGroupLongerThanTheJournalEndsAsIfAppendedOneByOne) {
    // A second journal that gets the same changes without holding them serves as the reference for
    // the held one.
    SyncJournal direct{loop};
    auto poll = journal.poll(cursorFor("a"), "a");
    ASSERT_TRUE(poll.id);
    const auto before = journal.changes(std::nullopt, "a").cursor;
    journal.hold();
    // The `hold` applies to `journal` alone. Each side gets 1 + 1500 + 1 = 1502 changes, well over
    // its capacity.
    for (auto* target : {&journal, &direct}) {
        target->append(SyncJournal::Metadata{});
        for (int i = 0; i < 1500; ++i) target->append(SyncJournal::Message{i % 2 ? "a" : "b", line(i + 1), {}});
        target->append(SyncJournal::Profiles{"a"});
    }
    EXPECT_EQ(journal.revision(), 0u);
    journal.release();
    ASSERT_EQ(journal.revision(), direct.revision());
    ASSERT_EQ(journal.entries().size(), direct.entries().size());
    for (std::size_t i = 0; i < direct.entries().size(); ++i) {
        EXPECT_EQ(journal.entries()[i].revision, direct.entries()[i].revision);
        EXPECT_EQ(journal.entries()[i].change.index(), direct.entries()[i].change.index());
    }
    // The newest 1024 of 1502 changes are revisions 479 to 1502. The metadata change took revision
    // 1, so message id n has revision n + 1, and the oldest entry, at 479, is message 478.
    EXPECT_EQ(std::get<SyncJournal::Message>(journal.entries().front().change).message.id, 478);
    // A cursor from before the group is far behind: it resets, and so does the parked poll.
    EXPECT_TRUE(journal.changes(before, "a").reset);
    loop.runReady();
    const auto& woken = settled(poll.future);
    ASSERT_TRUE(woken);
    EXPECT_TRUE(woken->reset);
}

// A group committed but not yet on disk: its changes, and every change appended after them,
// wait in order until the store reports the commit on disk.
TEST_F(SyncJournalTest, ReleasedChangesWaitForTheirCommitOnDiskAndWhatFollowsWaitsBehind) {
    auto poll = journal.poll(cursorFor("c1"), "c1");
    ASSERT_TRUE(poll.id);
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(1, "first"), std::nullopt});
    // The number names the commit holding the group. It has not been reported on disk, so
    // releasing moves the group from held to waiting and not into the journal.
    journal.release(3);
    // This change belongs to no group, but entering ahead of the waiting one would break the
    // order, so it queues behind it.
    journal.append(SyncJournal::ReadStateChanged{readState("c1", 2)});
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(2, "second"), std::nullopt});
    journal.release(4);
    loop.runReady();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_FALSE(poll.future.settled());

    journal.onDisk(2);
    EXPECT_TRUE(journal.entries().empty()) << "an older commit on disk releases nothing";
    // Frees the group of commit 3 and the read state behind it, then stops at the group of commit
    // 4.
    journal.onDisk(3);
    ASSERT_EQ(journal.entries().size(), 2u) << "the change appended after the group follows it";
    EXPECT_TRUE(std::holds_alternative<SyncJournal::Message>(journal.entries()[0].change));
    EXPECT_TRUE(std::holds_alternative<SyncJournal::ReadStateChanged>(journal.entries()[1].change));
    loop.runReady();
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    // The second message still waits for commit 4, so the woken poll must not mention it.
    ASSERT_EQ(delta->messages.size(), 1u);
    EXPECT_EQ(delta->messages[0].text, "first");

    journal.onDisk(4);
    ASSERT_EQ(journal.entries().size(), 3u);
    EXPECT_EQ(std::get<SyncJournal::Message>(journal.entries()[2].change).message.text, "second");
    // Nothing waits now: a change goes in at once, and so does a group already on disk.
    journal.metadataChanged();
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(3, "third"), std::nullopt});
    // Commit 4 was already reported on disk, so this release has nothing to wait for: three
    // entries, the metadata change and this message make five.
    journal.release(4);
    EXPECT_EQ(journal.entries().size(), 5u);
}

// A change appended outside a group, while the store's newest commit is not on disk, waits
// for that commit like a group's: whatever road stored it, and in order with the groups.
TEST_F(SyncJournalTest, AppendedChangesWaitForTheStoresNewestCommitOnDisk) {
    std::uint64_t unsynced = 0;
    // The journal asks this function for the newest commit not yet on disk, with 0 meaning there
    // is none. It captures by reference, so setting `unsynced` changes the next answer.
    journal.followCommits([&] { return unsynced; });
    auto poll = journal.poll(cursorFor(std::nullopt), std::nullopt);
    ASSERT_TRUE(poll.id);
    unsynced = 5;
    // Appended while commit 5 is pending, so it waits for 5 although no group is open.
    journal.append(SyncJournal::ReadStateChanged{readState("c1", 1)});
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(1, "in a group"), std::nullopt});
    journal.release(6);
    unsynced = 0;  // the group's sync took the commits before it too
    // The store now reports nothing pending, yet the group of commit 6 has not been let through,
    // so this message has to stay behind it.
    journal.append(SyncJournal::Message{"c1", line(2, "after the group"), std::nullopt});
    loop.runReady();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_FALSE(poll.future.settled()) << "a poll learnt of a change before its commit was on disk";

    // Commit 5 frees the read state only. Commit 6 then frees the group and the message queued
    // after it, which makes three.
    journal.onDisk(5);
    ASSERT_EQ(journal.entries().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SyncJournal::ReadStateChanged>(journal.entries()[0].change));
    loop.runReady();
    EXPECT_TRUE(poll.future.settled());
    journal.onDisk(6);
    ASSERT_EQ(journal.entries().size(), 3u) << "what came after the group waits behind it";
    EXPECT_EQ(std::get<SyncJournal::Message>(journal.entries()[2].change).message.text, "after the group");

    // With every commit on disk a change goes in at once.
    journal.metadataChanged();
    EXPECT_EQ(journal.entries().size(), 4u);
}

// A disk that does not answer keeps the newest `capacity` changes waiting; the older ones
// count, so cursors from before them reset, and `invalidate` forgets whatever waits.
TEST_F(SyncJournalTest, ChangesWaitingForTheDiskAreBoundedAndForgottenByAnInvalidation) {
    const auto before = journal.changes(std::nullopt, "a").cursor;
    journal.hold();
    // With the ten that follow, 1510 changes wait. The oldest 486 are dropped but still counted,
    // which is why the revision reaches 1510 with 1024 entries.
    appendMessages("a", 1500);
    journal.release(1);
    appendMessages("a", 10, 2001);
    journal.onDisk(1);
    EXPECT_EQ(journal.revision(), 1510u);
    EXPECT_EQ(journal.entries().size(), SyncJournal::capacity);
    EXPECT_EQ(std::get<SyncJournal::Message>(journal.entries().back().change).message.id, 2010);
    EXPECT_TRUE(journal.changes(before, "a").reset);

    journal.hold();
    appendMessages("a", 2, 3001);
    journal.release(2);
    journal.invalidate();
    // The report for commit 2 arrives after the invalidation and must not bring its two messages
    // into the new epoch.
    journal.onDisk(2);
    EXPECT_TRUE(journal.entries().empty());
    journal.metadataChanged();
    EXPECT_EQ(journal.entries().size(), 1u) << "nothing waits after the invalidation";
}


// MARK: a disk that lags

// Change number `serial`: a line of a conversation of its own, carrying that conversation's
// read state, so a delta for any other conversation lists every such change after its cursor
// (read states are not capped like messages) and a hole shows.
SyncJournal::Change numbered(std::int64_t serial) {
    const auto conversation = "c" + std::to_string(serial);
    return SyncJournal::Message{conversation, line(serial), readState(conversation, serial)};
}

// The serials a delta's read states name, ascending.
std::vector<std::int64_t> serialsOf(const Delta& delta) {
    std::vector<std::int64_t> serials;
    // `numbered` stores the serial as the read state's revision, which is why it can be read back
    // from there.
    for (const auto& state : delta.readStates) serials.push_back(state.revision);
    // A delta orders read states by conversation id as text, which puts "c10" before "c2", so the
    // numbers need sorting.
    std::ranges::sort(serials);
    return serials;
}

// What a reset carries.
const std::vector<std::int64_t> noChanges;

std::vector<std::int64_t> serialsBetween(std::uint64_t after, std::uint64_t through) {
    std::vector<std::int64_t> serials;
    // The start is excluded and the end included: 10 and 12 give 11 and 12, and equal bounds give
    // an empty list, which is what a current cursor should get.
    for (auto serial = after + 1; serial <= through; ++serial) serials.push_back(std::int64_t(serial));
    return serials;
}

// Ten changes are recorded; then `waiting` changes are appended, change n behind commit n,
// which is not on disk, and a group of `heldBehind` changes is released behind them with its
// own commit; then the disk reports everything through `through` on disk. Change n is the
// one that receives revision n, dropped or not.
struct LaggingDisk {
    std::string name;
    int waiting;
    int heldBehind;
    std::uint64_t through;
    std::uint64_t revision;    // the journal's, after that sync
    // Entries must have consecutive revisions. When changes were dropped while waiting, the ten
    // recorded earlier go as well, because keeping them would leave a gap.
    std::uint64_t firstEntry;  // the revision of its oldest entry
    bool dropped;              // changes were dropped before the first kept one reached the journal
    friend void PrintTo(const LaggingDisk& row, std::ostream* out) { *out << row.name; }
};

class SyncJournalLaggingDiskTest : public SyncJournalTest, public ::testing::WithParamInterface<LaggingDisk> {
protected:
    // What the store is said to have pending, as the journal sees it; 0 stands for nothing.
    std::uint64_t unsynced = 0;

    // A delta is a reset, or exactly the changes after the cursor up to the current revision.
    void expectAnswer(std::uint64_t cursorRevision, bool resets) {
        SCOPED_TRACE("a cursor at revision " + std::to_string(cursorRevision));
        // Builds the cursor by hand, so any revision can be tried, also one inside a dropped
        // stretch that the journal handed out to nobody.
        auto delta = journal.changes(SyncJournal::encode({journal.epoch(), cursorRevision, "a"}), "a");
        EXPECT_EQ(delta.reset, resets);
        EXPECT_EQ(serialsOf(delta), delta.reset ? noChanges : serialsBetween(cursorRevision, journal.revision()));
    }
};

TEST_P(SyncJournalLaggingDiskTest, EntriesStayConsecutiveAndACursorInADroppedStretchResets) {
    const auto& disk = GetParam();
    journal.followCommits([&] { return unsynced; });
    std::int64_t serial = 0;
    while (serial < 10) journal.append(numbered(++serial));
    // Parked at revision 10, before the disk falls behind, to be judged at the end by the same
    // rule as a fresh request.
    auto parked = journal.poll(cursorFor("a"), "a");
    ASSERT_TRUE(parked.id);

    for (int i = 0; i < disk.waiting; ++i) {
        // Set before the append, because the journal has to see the commit as pending when the
        // change comes in. The first one is change 11 behind commit 11.
        unsynced = std::uint64_t(serial + 1);
        journal.append(numbered(++serial));
    }
    if (disk.heldBehind > 0) {
        // The waiting changes use commits 11 to 10 + `waiting`, and the group takes the next: with
        // 100 waiting that is 111.
        const auto groupCommit = std::uint64_t(11 + disk.waiting);
        journal.hold();
        for (int i = 0; i < disk.heldBehind; ++i) journal.append(numbered(++serial));
        journal.release(groupCommit);
        unsynced = groupCommit;
    }
    EXPECT_EQ(journal.revision(), 10u) << "nothing is recorded before its commit is on disk";
    journal.onDisk(disk.through);

    EXPECT_EQ(journal.revision(), disk.revision);
    ASSERT_FALSE(journal.entries().empty());
    EXPECT_EQ(journal.entries().front().revision, disk.firstEntry);
    ASSERT_EQ(journal.entries().size(), disk.revision - disk.firstEntry + 1) << "the entries have a hole";
    for (const auto& entry : journal.entries())
        ASSERT_EQ(std::get<SyncJournal::Message>(entry.change).message.id, std::int64_t(entry.revision));

    expectAnswer(10, disk.dropped);  // the device's cursor from before the disk lagged
    if (disk.dropped) expectAnswer(11, true);  // in the dropped stretch
    // A cursor just below the oldest entry lacks nothing, so it is the lowest one that still gets
    // a delta.
    expectAnswer(disk.firstEntry - 1, false);  // the floor
    expectAnswer(disk.revision, false);        // the journal's own current cursor
    auto current = journal.poll(cursorFor("a"), "a");
    EXPECT_TRUE(current.id) << "the current cursor parks";

    loop.runReady();
    if (disk.revision == 10) {
        EXPECT_FALSE(parked.future.settled()) << "nothing on disk, nothing told";
    } else {
        const auto& woken = settled(parked.future);
        ASSERT_TRUE(woken);
        EXPECT_EQ(woken->reset, disk.dropped);
        EXPECT_EQ(serialsOf(*woken), woken->reset ? noChanges : serialsBetween(10, disk.revision));
    }
    // Fails the polls still parked, among them `current`, before the test ends.
    journal.shutdown();
}

// At most 1024 changes wait, the oldest being dropped first. With 1029 waiting after revision 10,
// changes 11 to 15 go and the first kept is 16. With a group of 1100 behind 20, 1120 wait and 96
// go, 11 to 106, leaving 107 as the first. Syncing through commit 30 there records nothing, since
// all of 11 to 30 were dropped, and the revision stays at 10 until commit 31 brings the group.
INSTANTIATE_TEST_SUITE_P(
    Syncs, SyncJournalLaggingDiskTest,
    ::testing::Values(LaggingDisk{"BelowCapacitySyncingNone", 100, 0, 10, 10, 1, false},
                      LaggingDisk{"BelowCapacitySyncingSome", 100, 0, 60, 60, 1, false},
                      LaggingDisk{"BelowCapacitySyncingAll", 100, 0, 110, 110, 1, false},
                      LaggingDisk{"AtCapacitySyncingSome", 1024, 0, 60, 60, 1, false},
                      LaggingDisk{"AtCapacitySyncingAll", 1024, 0, 1034, 1034, 11, false},
                      LaggingDisk{"AboveCapacitySyncingNone", 1029, 0, 10, 10, 1, false},
                      LaggingDisk{"AboveCapacitySyncingSome", 1029, 0, 60, 60, 16, true},
                      LaggingDisk{"AboveCapacitySyncingAll", 1029, 0, 1039, 1039, 16, true},
                      LaggingDisk{"GroupBehindWaitingSyncingTheWaitingOnes", 100, 50, 110, 110, 1, false},
                      LaggingDisk{"GroupBehindWaitingSyncingAll", 100, 50, 111, 160, 1, false},
                      LaggingDisk{"GroupBehindWaitingAboveCapacitySyncingSome", 1000, 100, 500, 500, 87, true},
                      LaggingDisk{"GroupBehindWaitingAboveCapacitySyncingAll", 1000, 100, 1011, 1110, 87, true},
                      // The group alone is longer than the journal: what waited before it
                      // is dropped with the group's own oldest changes.
                      LaggingDisk{"LongGroupBehindWaitingSyncingTheWaitingOnes", 20, 1100, 30, 10, 1, false},
                      LaggingDisk{"LongGroupBehindWaitingSyncingAll", 20, 1100, 31, 1130, 107, true}),
    [](const auto& info) { return info.param.name; });

// Random appends, groups held, released or discarded, commits and syncs, against a plain
// model: the list of every change in order with the commit that holds it. Change n receives
// revision n. The journal's revision never passes the longest run of changes from the start
// whose commits are on disk, and reaches the last change once every commit is on disk; its
// entries are the newest it recorded, under consecutive revisions; every delta is exactly the
// changes after its cursor up to the revision it names, or a reset.
TEST_F(SyncJournalTest, DeltasAreTheChangesOnDiskAfterTheCursorHoweverTheDiskLags) {
    // A fixed seed makes a failing step come up again on the next run.
    std::mt19937 random(101);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(1, 100)(random) <= percent; };
    auto upTo = [&](std::uint64_t last) { return std::uniform_int_distribution<std::uint64_t>(0, last)(random); };
    std::uint64_t written = 0;
    std::uint64_t durable = 0;
    // Same convention as the store's: the newest commit while it is not on disk, otherwise 0.
    journal.followCommits([&] { return written > durable ? written : 0; });

    std::vector<std::uint64_t> commitOf;  // of change n at index n - 1
    std::int64_t serial = 0;
    auto onDiskThrough = [&] {
        // Counts from the start and stops at the first change whose commit is missing, because a
        // later one may not overtake it.
        std::size_t through = 0;
        while (through < commitOf.size() && commitOf[through] <= durable) ++through;
        return std::uint64_t(through);
    };
    auto expectAnswer = [&](std::uint64_t cursorRevision, const Delta& delta) {
        const auto answered = SyncJournal::decode(delta.cursor);
        // The length of the answer is judged against the revision its own cursor names, so a delta
        // that stops short of that revision or runs past it fails.
        ASSERT_TRUE(answered);
        ASSERT_EQ(serialsOf(delta), delta.reset ? noChanges : serialsBetween(cursorRevision, answered->revision));
    };

    auto parkedAt = journal.revision();
    auto parked = journal.poll(cursorFor("a"), "a");
    for (int step = 0; step < 800; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Most bursts are small; one in five may reach 600 changes, so that waiting changes pass
        // the capacity now and then.
        const int burst = chance(20) ? 600 : 40;
        const auto count = std::uniform_int_distribution<int>(1, burst)(random);
        if (chance(40)) {
            for (int i = 0; i < count; ++i) {
                // When no new commit is made, the change shares the newest one, so several changes
                // can wait for the same number.
                if (chance(50)) ++written;  // stored on its own
                // Must match what the journal gets from the function given to `followCommits` at
                // this append, or model and journal drift apart.
                commitOf.push_back(written > durable ? written : 0);
                journal.append(numbered(++serial));
            }
        } else if (chance(60)) {
            journal.hold();
            const auto first = serial;
            for (int i = 0; i < count; ++i) journal.append(numbered(++serial));
            if (chance(15)) {
                journal.discardHeld();
                // The discarded changes received no revisions, so their serials are used again and
                // change n still gets revision n.
                serial = first;
            } else {
                ++written;
                // The report can come while the group is still held. The release that follows then
                // finds its commit on disk and need not wait.
                if (chance(30)) journal.onDisk(durable = written);  // synced with its commit
                for (int i = 0; i < count; ++i) commitOf.push_back(written);
                journal.release(written);
            }
        } else {
            // Syncs everything or a random part of what is pending. The part may be zero, so the
            // same commit can be reported twice.
            durable = chance(30) ? written : durable + upTo(written - durable);
            journal.onDisk(durable);
        }

        // A change dropped while it waited is told, as part of a reset, only with the first
        // kept change after it: until then the journal may stay behind the disk, never ahead.
        ASSERT_LE(journal.revision(), onDiskThrough());
        if (durable == written) {
            ASSERT_EQ(journal.revision(), commitOf.size()) << "every commit is on disk";
        }
        const auto& entries = journal.entries();
        ASSERT_LE(entries.size(), SyncJournal::capacity);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // The last entry has the journal's revision and the others count back from it: three
            // entries at revision 10 are 8, 9 and 10.
            ASSERT_EQ(entries[i].revision, journal.revision() - entries.size() + 1 + i);
            ASSERT_EQ(std::get<SyncJournal::Message>(entries[i].change).message.id, std::int64_t(entries[i].revision));
        }
        const auto current = journal.changes(cursorFor("a"), "a");
        ASSERT_FALSE(current.reset) << "the journal's own cursor";
        // Cursors about the journal's floor and above it, where a delta is possible.
        const auto floor = journal.revision() - entries.size();
        // Starts two below the floor to include cursors that have to reset, and stops at 0 because
        // the unsigned subtraction would wrap.
        const auto lowest = floor < 2 ? 0 : floor - 2;
        for (int poll = 0; poll < 2; ++poll) {
            const auto cursorRevision = lowest + upTo(journal.revision() - lowest);
            expectAnswer(cursorRevision,
                         journal.changes(SyncJournal::encode({journal.epoch(), cursorRevision, "a"}), "a"));
        }

        loop.runReady();
        // Any recorded change wakes the poll, since each one carries a read state. The new poll
        // then parks at the revision reached, ready for the next step.
        if (journal.revision() > parkedAt) {
            ASSERT_TRUE(parked.future.settled()) << "a change reached the journal and the parked poll slept on";
            const auto& woken = settled(parked.future);
            ASSERT_TRUE(woken);
            expectAnswer(parkedAt, *woken);
            parkedAt = journal.revision();
            parked = journal.poll(cursorFor("a"), "a");
            ASSERT_TRUE(parked.id);
        } else {
            ASSERT_FALSE(parked.future.settled());
        }
    }
    journal.shutdown();
}

}  // namespace
}  // namespace velkin::service
