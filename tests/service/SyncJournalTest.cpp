#include "core/service/SyncJournal.h"

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::service {
namespace {

using Delta = SyncJournal::Delta;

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

class SyncJournalTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    SyncJournal journal{loop};

    std::string cursorFor(const std::optional<std::string>& conversationId) {
        return journal.changes(std::nullopt, conversationId).cursor;
    }

    static const Result<Delta>& settled(const Future<Delta>& future) {
        auto* result = future.peek();
        EXPECT_NE(result, nullptr) << "the poll is still waiting";
        static const Result<Delta> none = APIError::internal();
        return result ? *result : none;
    }

    void appendMessages(const std::string& conversationId, int count, std::int64_t firstId = 1) {
        for (int i = 0; i < count; ++i) journal.append(SyncJournal::Message{conversationId, line(firstId + i), {}});
    }
};

// MARK: cursors

TEST_F(SyncJournalTest, FreshJournalAnswersItsOwnCursorWithAnEmptyDelta) {
    auto delta = journal.changes(cursorFor("a"), "a");
    EXPECT_FALSE(delta.reset);
    EXPECT_FALSE(delta.metadataChanged);
    EXPECT_TRUE(delta.messages.empty());
    EXPECT_TRUE(delta.readStates.empty());
}

TEST_F(SyncJournalTest, CursorTextIsUnpaddedBase64URLOfSortedCompactJSON) {
    SyncJournal::Cursor cursor{"EPOCH", 7, "conv/+?"};
    auto text = SyncJournal::encode(cursor);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    std::string standard = text;
    for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (standard.size() % 4) standard += '=';
    EXPECT_EQ(platform::base64Decode(standard), R"({"conversationId":"conv/+?","epoch":"EPOCH","revision":7})");
    EXPECT_EQ(SyncJournal::decode(text), cursor);
    EXPECT_EQ(SyncJournal::decode(SyncJournal::encode({"EPOCH", 0, std::nullopt})),
              (SyncJournal::Cursor{"EPOCH", 0, std::nullopt}));
    // A device may send any conversation id; the cursor carries it escaped.
    SyncJournal::Cursor odd{"EPOCH", 18446744073709551615u, "a\"b\\c\x01\u00e9"};
    auto oddText = SyncJournal::encode(odd);
    EXPECT_EQ(platform::base64URLDecode(oddText),
              "{\"conversationId\":\"a\\\"b\\\\c\\u0001\u00e9\",\"epoch\":\"EPOCH\",\"revision\":18446744073709551615}");
    EXPECT_EQ(SyncJournal::decode(oddText), odd);
}

std::string cursorOfJSON(std::string_view json) { return platform::base64URLEncode(json); }

TEST_F(SyncJournalTest, DecodeRefusesMalformedCursors) {
    EXPECT_FALSE(SyncJournal::decode("!!!"));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON("[1]")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E"})")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":-1})")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":1.5})")));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(R"({"epoch":1,"revision":1})")));
    EXPECT_TRUE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":18446744073709551615,"x":1})")));
    EXPECT_TRUE(SyncJournal::decode(cursorOfJSON(R"({"epoch":"E","revision":1,"conversationId":null})")));

    // 512 bytes are read; one more is refused before decoding.
    std::string padded = R"({"epoch":"E","revision":1,"pad":")";
    while (cursorOfJSON(padded + "\"}").size() < 512) padded += "x";
    auto exact = cursorOfJSON(padded + "\"}");
    ASSERT_EQ(exact.size(), 512u);
    EXPECT_TRUE(SyncJournal::decode(exact));
    EXPECT_FALSE(SyncJournal::decode(cursorOfJSON(padded + "xx\"}")));
}

struct RefusedCursor {
    std::string name;
    std::function<std::optional<std::string>(SyncJournal&)> cursor;
    std::optional<std::string> conversationId;
};

class SyncJournalRefusalTest : public SyncJournalTest, public ::testing::WithParamInterface<RefusedCursor> {};

TEST_P(SyncJournalRefusalTest, AnswersAResetDelta) {
    appendMessages("a", 3);
    auto cursor = GetParam().cursor(journal);
    auto delta = journal.changes(cursor, GetParam().conversationId);
    EXPECT_TRUE(delta.reset);
    EXPECT_TRUE(delta.metadataChanged);
    EXPECT_TRUE(delta.messages.empty());
    EXPECT_TRUE(delta.readStates.empty());
    EXPECT_EQ(delta.cursor, SyncJournal::encode({journal.epoch(), 3, GetParam().conversationId}));
}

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
    auto old = cursorFor("a");
    appendMessages("b", 1023);
    EXPECT_FALSE(journal.changes(cursor, "a").reset);
    appendMessages("b", 1);
    EXPECT_EQ(journal.entries().size(), SyncJournal::capacity);
    EXPECT_TRUE(journal.changes(cursor, "a").reset) << "1025 changes behind";
    auto delta = journal.changes(old, "a");
    EXPECT_FALSE(delta.reset) << "1024 changes behind";
    EXPECT_FALSE(delta.metadataChanged);
}

TEST_F(SyncJournalTest, MoreThan200MessagesOfTheConversationBecomeAReset) {
    auto cursor = cursorFor("a");
    appendMessages("a", 200);
    appendMessages("b", 50, 1000);
    auto delta = journal.changes(cursor, "a");
    ASSERT_FALSE(delta.reset);
    EXPECT_EQ(delta.messages.size(), 200u);
    appendMessages("a", 1, 5000);
    EXPECT_TRUE(journal.changes(cursor, "a").reset);
}

TEST_F(SyncJournalTest, DeltaHoldsTheNewestFormOfEachMessageAndReadState) {
    auto cursor = cursorFor("a");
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
    EXPECT_FALSE(first.id);
    const auto& reset = settled(first.future);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(reset->reset);

    auto second = journal.poll(reset->cursor, "a");
    EXPECT_TRUE(second.id);
    EXPECT_FALSE(second.future.settled());
    EXPECT_EQ(journal.waitingPolls(), 1u);
}

TEST_F(SyncJournalTest, ParkedPollWakesForItsConversationOnly) {
    auto forA = journal.poll(cursorFor("a"), "a");
    auto withoutConversation = journal.poll(cursorFor(std::nullopt), std::nullopt);
    ASSERT_TRUE(forA.id && withoutConversation.id);

    journal.append(SyncJournal::Message{"b", line(1), std::nullopt});
    journal.append(SyncJournal::Typing{"a"});
    EXPECT_FALSE(withoutConversation.future.settled()) << "nothing for a poll without a conversation";
    const auto& woken = settled(forA.future);
    ASSERT_TRUE(woken);
    EXPECT_TRUE(woken->typingChanged);
    EXPECT_TRUE(woken->messages.empty()) << "the message of b is not listed for a";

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
    loop.advance(SyncJournal::pollTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(poll.future.settled());
    loop.advance(std::chrono::milliseconds(1));
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->reset);
    EXPECT_EQ(delta->cursor, cursor);
    EXPECT_TRUE(delta->messages.empty());
    EXPECT_EQ(journal.waitingPolls(), 0u);
}

TEST_F(SyncJournalTest, TimeOutCarriesTheNewerCursorOfChangesElsewhere) {
    auto cursor = cursorFor("a");
    auto poll = journal.poll(cursor, "a");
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
    auto canonical = cursorFor(conversation);
    auto poll = journal.poll(canonical + std::string(4 - canonical.size() % 4, '='), conversation);
    EXPECT_FALSE(poll.id);
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    EXPECT_FALSE(delta->reset);
    EXPECT_EQ(delta->cursor, canonical);
}

TEST_F(SyncJournalTest, The129thParkedPollIsRefused) {
    auto cursor = cursorFor("a");
    std::vector<SyncJournal::Poll> parked;
    for (std::size_t i = 0; i < SyncJournal::maximumWaiters; ++i) parked.push_back(journal.poll(cursor, "a"));
    auto refused = journal.poll(cursor, "a");
    EXPECT_FALSE(refused.id);
    const auto& error = settled(refused.future);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().status, 429);
    EXPECT_EQ(error.error().description, "Too many pending sync requests.");

    auto answered = journal.poll(std::nullopt, "a");
    EXPECT_TRUE(settled(answered.future)) << "a poll that has something to say is never refused";

    journal.cancel(*parked.front().id);
    EXPECT_TRUE(journal.poll(cursor, "a").id) << "a freed place parks again";
}

TEST_F(SyncJournalTest, CancelledPollFailsAndIsNeverAnsweredAgain) {
    auto poll = journal.poll(cursorFor("a"), "a");
    journal.cancel(*poll.id);
    const auto& failed = settled(poll.future);
    EXPECT_FALSE(failed);
    journal.cancel(*poll.id);
    loop.advance(SyncJournal::pollTimeout * 2);
    journal.append(SyncJournal::Metadata{});
    EXPECT_EQ(journal.waitingPolls(), 0u);
}

TEST_F(SyncJournalTest, InvalidateResetsParkedPollsWhileShutdownFailsThem) {
    auto reset = journal.poll(cursorFor("a"), "a");
    auto oldCursor = cursorFor("a");
    auto oldEpoch = journal.epoch();
    journal.invalidate();
    EXPECT_NE(journal.epoch(), oldEpoch);
    const auto& delta = settled(reset.future);
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->reset);
    EXPECT_EQ(SyncJournal::decode(delta->cursor), (SyncJournal::Cursor{journal.epoch(), 0, "a"}));
    EXPECT_TRUE(journal.changes(oldCursor, "a").reset);

    appendMessages("a", 1);
    auto failed = journal.poll(cursorFor("a"), "a");
    journal.shutdown();
    EXPECT_FALSE(settled(failed.future));
    EXPECT_EQ(journal.revision(), 1u) << "shutdown keeps the entries";
}

TEST_F(SyncJournalTest, HeldChangesReachNoPollUntilReleasedAndDiscardedOnesNever) {
    auto poll = journal.poll(cursorFor("c1"), "c1");
    ASSERT_TRUE(poll.id);
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(1, "lost"), std::nullopt});
    loop.runReady();
    EXPECT_FALSE(poll.future.settled());
    journal.discardHeld();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(journal.revision(), 0u);

    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(2, "first"), std::nullopt});
    journal.append(SyncJournal::Message{"c1", line(3, "second"), std::nullopt});
    EXPECT_TRUE(journal.entries().empty());
    journal.release();
    EXPECT_EQ(journal.revision(), 2u);
    loop.runReady();
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    ASSERT_EQ(delta->messages.size(), 2u) << "one answer carries every released change";
    EXPECT_EQ(delta->messages[0].text, "first");
    EXPECT_EQ(delta->messages[1].text, "second");
}

TEST_F(SyncJournalTest, HeldGroupLongerThanTheJournalEndsAsIfAppendedOneByOne) {
    SyncJournal direct{loop};
    auto poll = journal.poll(cursorFor("a"), "a");
    ASSERT_TRUE(poll.id);
    const auto before = journal.changes(std::nullopt, "a").cursor;
    journal.hold();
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
    journal.release(3);
    journal.append(SyncJournal::ReadStateChanged{readState("c1", 2)});
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(2, "second"), std::nullopt});
    journal.release(4);
    loop.runReady();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_FALSE(poll.future.settled());

    journal.onDisk(2);
    EXPECT_TRUE(journal.entries().empty()) << "an older commit on disk releases nothing";
    journal.onDisk(3);
    ASSERT_EQ(journal.entries().size(), 2u) << "the change appended after the group follows it";
    EXPECT_TRUE(std::holds_alternative<SyncJournal::Message>(journal.entries()[0].change));
    EXPECT_TRUE(std::holds_alternative<SyncJournal::ReadStateChanged>(journal.entries()[1].change));
    loop.runReady();
    const auto& delta = settled(poll.future);
    ASSERT_TRUE(delta);
    ASSERT_EQ(delta->messages.size(), 1u);
    EXPECT_EQ(delta->messages[0].text, "first");

    journal.onDisk(4);
    ASSERT_EQ(journal.entries().size(), 3u);
    EXPECT_EQ(std::get<SyncJournal::Message>(journal.entries()[2].change).message.text, "second");
    // Nothing waits now: a change goes in at once, and so does a group already on disk.
    journal.metadataChanged();
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(3, "third"), std::nullopt});
    journal.release(4);
    EXPECT_EQ(journal.entries().size(), 5u);
}

// A change appended outside a group, while the store's newest commit is not on disk, waits
// for that commit like a group's: whatever road stored it, and in order with the groups.
TEST_F(SyncJournalTest, AppendedChangesWaitForTheStoresNewestCommitOnDisk) {
    std::uint64_t unsynced = 0;
    journal.followCommits([&] { return unsynced; });
    auto poll = journal.poll(cursorFor(std::nullopt), std::nullopt);
    ASSERT_TRUE(poll.id);
    unsynced = 5;
    journal.append(SyncJournal::ReadStateChanged{readState("c1", 1)});
    journal.hold();
    journal.append(SyncJournal::Message{"c1", line(1, "in a group"), std::nullopt});
    journal.release(6);
    unsynced = 0;  // the group's sync took the commits before it too
    journal.append(SyncJournal::Message{"c1", line(2, "after the group"), std::nullopt});
    loop.runReady();
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_FALSE(poll.future.settled()) << "a poll learnt of a change before its commit was on disk";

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
    journal.onDisk(2);
    EXPECT_TRUE(journal.entries().empty());
    journal.metadataChanged();
    EXPECT_EQ(journal.entries().size(), 1u) << "nothing waits after the invalidation";
}

}  // namespace
}  // namespace velkin::service
