/*
 * Runs edits, reactions, deletions and action receipts through the store and checks both the lines
 * it returns and the rows it leaves. A test adds a line with tagged(), changes it through edit(),
 * react() or redact(), then reads it back with presented() or queries the tables with count(). The
 * change helpers find a line by its server id, while presented() takes the local row id, so tests
 * keep the id that tagged() returned. An empty optional from a change helper stands for an event
 * the store ignored, which is not an error. Larger states are written through raw by plain SQL,
 * past the store's own checks.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/ASCII.h"
#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::failure;
using testing::Failure;
using testing::StoreMessageFixture;
using Kind = model::MessageInteractionIntent::Kind;
using State = model::MessageInteractionReceiptState;

// The key is a JSON array kept as text and compared as a whole string. actorNumber() builds keys
// of the same shape.
const model::MessageReactionActor alice{R"(["account","alice"])", "alice"};

// Distinct numbers give distinct actors: 3 gives the key ["account","user3"] and the nickname
// user3.
model::MessageReactionActor actorNumber(int n) {
    return {"[\"account\",\"user" + std::to_string(n) + "\"]", "user" + std::to_string(n)};
}

// The helpers return values, so they use EXPECT and not ASSERT: after a store error the test is
// marked as failed but runs on with an empty result.
class StoreInteractionsTest : public StoreMessageFixture {
protected:
    // A received line with a server id and, optionally, the sender's account.
    std::int64_t tagged(const std::string& text, const std::string& serverId,
                        std::optional<std::string> account = "bob", const std::string& scope = channel) {
        // The reference must be set before the append, because the later calls find the line by
        // the server id stored with it.
        auto append = line(text, scope);
        // The default account matches the one edit() uses, so edits pass the ownership check
        // unless a test names someone else.
        append.reference = model::IRCMessageReference::validated(serverId, std::nullopt, account, "#chan", std::nullopt);
        return StoreMessageFixture::append(append).id;
    }

    std::optional<model::ChatMessage> edit(const std::string& serverId, const std::string& text, int second,
                                           std::optional<std::string> eventId = std::nullopt,
                                           const std::string& account = "bob") {
        auto applied = store->applyMessageEdit(channel, serverId, text, account, timeAt(second), eventId);
        // Without this check an error would look like an ignored event, and
        // EXPECT_FALSE(edit(...)) would pass for the wrong reason.
        EXPECT_TRUE(applied) << applied.error().description;
        return applied.value_or(std::nullopt);
    }
    // An active value of true adds the reaction and false withdraws it; both go through the same
    // ordering by event time.
    std::optional<model::ChatMessage> react(const std::string& serverId, const std::string& value, bool active,
                                            const model::MessageReactionActor& actor, int second,
                                            std::optional<std::string> eventId = std::nullopt) {
        auto applied = store->applyMessageReaction(channel, serverId, value, active, actor, timeAt(second), eventId);
        EXPECT_TRUE(applied) << applied.error().description;
        return applied.value_or(std::nullopt);
    }
    // A deletion that was already applied still returns the line, so a non-empty result does not
    // prove that anything was written.
    std::optional<model::ChatMessage> redact(const std::string& serverId, std::optional<std::string> reason = {}) {
        auto applied = store->applyMessageRedaction(channel, serverId, "op", timeAt(50), reason);
        EXPECT_TRUE(applied) << applied.error().description;
        return applied.value_or(std::nullopt);
    }
    // Goes through the stored row and then the presentation step, as a single-line list. A failed
    // read puts a default message in the list, so the call still has a line to work on while the
    // failure is recorded.
    model::ChatMessage presented(std::int64_t id, const model::MessageInteractionContext& context = {}) {
        auto stored = store->messageForInteraction(channel, id);
        EXPECT_TRUE(stored);
        auto shown = store->presentInteractions({stored.value_or(model::ChatMessage{})}, channel, context);
        EXPECT_TRUE(shown) << shown.error().description;
        return shown ? shown->front() : model::ChatMessage{};
    }
    // Returns the value as text whatever its type, so numbers are compared with strings such as
    // "0".
    std::string count(const std::string& sql) { return raw->value(sql); }
};

TEST_F(StoreInteractionsTest, EditsApplyInEventTimeOrderOnce) {
    const auto id = tagged("first words", "m1");
    clock = 10;
    // This sets the applied time to 20. Each refusal below then has one cause: "e1" at 21 is newer
    // but its id is known, and "e2" at 15 has a new id but is older.
    ASSERT_TRUE(edit("m1", "second", 20, "e1"));
    EXPECT_FALSE(edit("m1", "second again", 21, "e1"));  // the same event id
    EXPECT_FALSE(edit("m1", "older", 15, "e2"));          // older than the applied one
    auto newest = edit("m1", "third", 20, "e3");          // equal time applies
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->text, "third");
    EXPECT_EQ(newest->editedAt, timeAt(20));
    // The original is the text before the first edit. Had a later edit overwritten it, this would
    // read "second".
    EXPECT_EQ(count("SELECT original_text FROM message_edits WHERE message_id=" + std::to_string(id)), "first words");

    const auto other = tagged("line", "m2");
    EXPECT_FALSE(edit("m2", "before the line", 1));               // before the line's own time
    EXPECT_FALSE(edit("m2", "not yours", 30, std::nullopt, "eve"));  // another account
    EXPECT_FALSE(edit("missing", "x", 30));
    // An overlong text is reported as an error, unlike the stale, foreign and unmatched edits
    // above, which are dropped quietly.
    EXPECT_EQ(failure(store->applyMessageEdit(channel, "m2", std::string(4001, 'x'), "bob", timeAt(30), {})),
              (Failure{400, "The edited message is too long."}));
    EXPECT_EQ(presented(other).text, "line");
    EXPECT_EQ(presented(id).editedAt, timeAt(20));
}

TEST_F(StoreInteractionsTest, AnEditThatChangesAFenceMarksARebuild) {
    tagged("plain", "m1");
    clock = 5;
    ASSERT_TRUE(edit("m1", "still plain", 6));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_code_rebuilds"), "0");
    // An opening fence can change how the lines after it are formatted, so the conversation is
    // queued for a rebuild. The edit before it touched no fence and queued nothing.
    ASSERT_TRUE(edit("m1", "```cpp", 7));
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_code_rebuilds"), "1");
    // True asks for another call, even though one line is far below the 256 passed in. The caller
    // has to repeat until it gets false, and by then the queue row is gone.
    auto more = store->rebuildInteractionFormatting(channel, 256);
    ASSERT_TRUE(more && *more);
    more = store->rebuildInteractionFormatting(channel, 256);
    ASSERT_TRUE(more && !*more);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_code_rebuilds"), "0");
}

TEST_F(StoreInteractionsTest, ReactionsFollowEventTimeAndLimits) {
    const auto id = tagged("hello", "m1");
    ASSERT_TRUE(react("m1", "👍", true, alice, 10, "r1"));
    EXPECT_FALSE(react("m1", "👍", true, alice, 11, "r1"));  // repeated event
    EXPECT_FALSE(react("m1", "👍", false, alice, 5));        // older withdrawal
    EXPECT_TRUE(react("m1", "👍", false, alice, 12));
    EXPECT_TRUE(react("m1", "👍", true, alice, 12));          // equal time applies
    // Newer than the last change at 12, but the reaction is already active, so there is no changed
    // line to return.
    EXPECT_FALSE(react("m1", "👍", true, alice, 13));         // no visible change

    // 32 distinct values: the 33rd is ignored, a further user of an existing value is not.
    for (int i = 1; i < 32; ++i) ASSERT_TRUE(react("m1", "v" + std::to_string(i), true, actorNumber(i), 20));
    // The thumbs-up and v1 to v31 make 32 values, so v32 would be the 33rd.
    EXPECT_FALSE(react("m1", "v32", true, actorNumber(40), 20));
    EXPECT_TRUE(react("m1", "v1", true, actorNumber(41), 20));

    // 16 rows per actor.
    const auto other = tagged("second", "m2");
    // x0 to x15 give alice 16 rows on this line. The line has only 16 distinct values, so the
    // refusal of x16 cannot come from the limit of 32.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(react("m2", "x" + std::to_string(i), true, alice, 30));
    EXPECT_FALSE(react("m2", "x16", true, alice, 30));
    (void)other;

    // An empty value is a bad request, not an event to ignore.
    EXPECT_EQ(failure(store->applyMessageReaction(channel, "m1", "", true, alice, timeAt(30), {})).first, 400);
    EXPECT_EQ(presented(id).reactions->size(), 32u);
}

TEST_F(StoreInteractionsTest, RowAndEventCapsHoldAtTheirLimits) {
    const auto id = tagged("hello", "m1");
    const auto message = std::to_string(id);
    // The rows k1 to k1024 share one value and have one actor each, so neither the value limit nor
    // the actor limit is reached. They are inactive, which shows that withdrawn reactions count
    // towards the row cap too.
    raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1024) "
                 "INSERT INTO message_reactions(message_id,actor_key,value,nickname,active,event_time) "
                 "SELECT " + message + ",'k'||i,'v','n',0,0 FROM n");
    EXPECT_FALSE(react("m1", "v", true, alice, 10));  // 1,024 rows: a new pair is ignored
    // Clears the row cap so that the next part meets only the event cap.
    raw->execute("DELETE FROM message_reactions");

    // Fills the line's list of known events with e1 to e4096.
    raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4096) "
                 "INSERT INTO message_interaction_events(message_id,event_id,kind) "
                 "SELECT " + message + ",'e'||i,'reaction' FROM n");
    EXPECT_FALSE(react("m1", "v", true, alice, 10, "new-add"));  // an addition is dropped
    // Gives alice an active reaction to withdraw. Its event time of 0 lies before the withdrawal
    // at 10, so the order of events does not block it.
    raw->execute("INSERT INTO message_reactions(message_id,actor_key,value,nickname,active,event_time) "
                 "VALUES(" + message + ",'" + alice.key + "','v','alice',1,0)");
    EXPECT_TRUE(react("m1", "v", false, alice, 10, "new-removal"));  // a removal still applies
    // The withdrawal takes effect without its id being stored, so the event list stays at its cap.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_interaction_events WHERE event_id='new-removal'"), "0");
}

TEST_F(StoreInteractionsTest, PresentationSummarisesReactionsAndPermissions) {
    const auto id = tagged("hello", "m1");
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(react("m1", "👍", true, actorNumber(i), 10));
    // This is "e" followed by a combining accent, and the next line uses the single accented
    // character. The bytes differ but the two are canonically equal.
    ASSERT_TRUE(react("m1", "e\u0301", true, alice, 10));
    ASSERT_TRUE(react("m1", "\u00e9", true, actorNumber(1), 10));

    model::MessageInteractionContext context;
    context.actor = alice;
    context.account = "bob";
    context.isChannel = true;
    // Everything is granted here, so a permission that comes out false below is due to the line or
    // to the missing actor.
    context.canEdit = context.canReact = context.canUnreact = context.canRedact = true;
    auto line = presented(id, context);
    ASSERT_EQ(line.reactions->size(), 2u);
    // Summaries are not ordered by count: the accent with 2 comes before the thumbs-up with 25.
    const auto& thumbs = line.reactions->at(1);
    EXPECT_EQ(thumbs.count, 25);
    // The list of names stops at 20 while the count still covers all 25 actors.
    EXPECT_EQ(thumbs.senders.size(), 20u);
    EXPECT_FALSE(thumbs.reacted);
    const auto& accent = line.reactions->at(0);  // two spellings, one summary
    EXPECT_EQ(accent.count, 2);
    EXPECT_TRUE(accent.reacted);
    EXPECT_EQ(line.canEdit, true);
    EXPECT_EQ(line.canReact, true);
    EXPECT_EQ(line.canRedact, true);

    // Without an actor nothing may be reacted and nothing is "mine".
    auto anonymous = context;
    anonymous.actor.reset();
    line = presented(id, anonymous);
    EXPECT_EQ(line.canReact, false);
    EXPECT_FALSE(line.reactions->at(0).reacted);

    // A server id carried by two lines: no permission at all.
    const auto twin = tagged("twin", "dup");
    // With two lines under one server id, an action sent with that id could not say which line it
    // means.
    tagged("twin two", "dup");
    line = presented(twin, context);
    EXPECT_EQ(line.canEdit, false);
    EXPECT_EQ(line.canReact, false);
    EXPECT_EQ(line.canRedact, false);

    // An own line not yet written: no permission.
    auto own = this->line("mine");
    own.outgoing = true;
    own.delivery = model::Delivery::uncertain;
    // The server id and bob's account are both present, so the refusal comes from the delivery
    // state and not from a missing reference.
    own.reference = model::IRCMessageReference::validated("own1", std::nullopt, "bob", "#chan", std::nullopt);
    const auto ownID = append(own).id;
    line = presented(ownID, context);
    EXPECT_EQ(line.canEdit, false);
    EXPECT_EQ(line.canRedact, false);
}

TEST_F(StoreInteractionsTest, AUserReactingWithTwoSpellingsOfOneValueCountsOnce) {
    const auto id = tagged("hello", "m1");
    ASSERT_TRUE(react("m1", "\u00e9", true, alice, 10));
    ASSERT_TRUE(react("m1", "e\u0301", true, actorNumber(1), 12));
    // Her second spelling as a history written before spellings were merged holds it.
    raw->execute("INSERT INTO message_reactions(message_id,actor_key,value,nickname,active,event_time) VALUES(" +
                 std::to_string(id) + ",'" + alice.key + "','e\u0301','alice',1,11)");

    model::MessageInteractionContext context;
    context.actor = alice;
    const auto line = presented(id, context);
    // Three active rows, two from alice and one from user1, fall into one summary.
    ASSERT_EQ(line.reactions->size(), 1u);
    const auto& accent = line.reactions->front();
    // Counts people and not rows; adding up the rows would give 3.
    EXPECT_EQ(accent.count, 2);
    EXPECT_EQ(accent.senders, (std::vector<std::string>{"alice", "user1"}));
    EXPECT_TRUE(accent.reacted);
}

TEST_F(StoreInteractionsTest, AReactionIsWithdrawnAndRepeatedInAnyCanonicalSpelling) {
    const auto id = tagged("hello", "m1");
    const auto aaron = actorNumber(0);
    ASSERT_TRUE(react("m1", "e\u0301", true, alice, 10, "alice-react"));
    ASSERT_TRUE(react("m1", "\u00e9", true, aaron, 11));
    EXPECT_FALSE(react("m1", "\u00e9", true, alice, 12));  // already hers: nothing changes

    // The summary shows another user's spelling; withdrawing in that spelling withdraws hers.
    auto withdrawn = react("m1", "\u00e9", false, alice, 13);
    ASSERT_TRUE(withdrawn);
    model::MessageInteractionContext context;
    context.actor = alice;
    auto line = presented(id, context);
    ASSERT_EQ(line.reactions->size(), 1u);
    EXPECT_EQ(line.reactions->front().count, 1);
    EXPECT_FALSE(line.reactions->front().reacted);
    // The withdrawal in the other spelling added no second row for alice. The row that stays
    // behind holds the withdrawal's time, 13, against which older additions are measured.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_reactions WHERE actor_key='" + alice.key + "'"), "1");

    // An older addition in either spelling stays withdrawn.
    EXPECT_FALSE(react("m1", "e\u0301", true, alice, 12));
    // 12 lies before 13, so the order of events holds across spellings.
    EXPECT_FALSE(react("m1", "\u00e9", true, alice, 12));
    EXPECT_FALSE(presented(id, context).reactions->front().reacted);
}

TEST_F(StoreInteractionsTest, PresentationWorksInSlicesOfTwoHundred) {
    std::vector<model::ChatMessage> lines;
    ASSERT_TRUE(store->beginGroup());
    for (int i = 0; i < 450; ++i) lines.push_back(append(line("n" + std::to_string(i))));
    auto reference = model::IRCMessageReference::validated("last", std::nullopt, "bob", "#chan", std::nullopt);
    auto last = line("last");
    last.reference = reference;
    lines.push_back(append(last));
    ASSERT_TRUE(store->commitGroup());
    // The last of 451 lines falls in the third slice, after two full ones of 200. The copies in
    // lines were taken before this reaction, so it can only show up if the presentation reads it
    // from the store.
    ASSERT_TRUE(react("last", "ok", true, alice, 500));
    auto shown = store->presentInteractions(lines, channel, {});
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), 451u);
    for (std::size_t i = 0; i < shown->size(); ++i) {
        // Order and ids must carry on unbroken across the slice borders.
        EXPECT_EQ((*shown)[i].id, lines[i].id);
        // The list is set even for lines without reactions, where it is empty.
        ASSERT_TRUE((*shown)[i].reactions);
    }
    EXPECT_EQ(shown->back().reactions->size(), 1u);
}

TEST_F(StoreInteractionsTest, ADeletionLeavesNoCopyOfTheText) {
    auto original = line("secret plans", channel);
    original.clientId = "6d1c7a52-0d44-4a8e-9a51-7c1d1f5b0009";
    original.outgoing = true;
    original.reference = model::IRCMessageReference::validated("m1", std::nullopt, "bob", "#chan", std::nullopt);
    // The receipt of a direct command holds its own copy of the text, one of several that the
    // deletion has to reach.
    original.directCommandReceipt =
        DirectCommandReceipt{*original.clientId, "net", "bob", model::IRCCaseMapping::rfc1459, "secret plans", channel};
    const auto id = append(original).id;
    auto reply = line("answer");
    // The quote in a reply is another copy, kept with a different line.
    reply.replyTarget = model::MessageReplyTarget{id, "bob", "secret plans", "m1"};
    const auto replyID = append(reply).id;
    clock = 20;
    // After this edit the old text is also held in message_edits.
    ASSERT_TRUE(edit("m1", "secret plans v2", 21));
    ASSERT_TRUE(react("m1", "👍", true, alice, 22, "r1"));
    // Read just before the deletion, so the difference checked below is the deletion's alone.
    const auto revision = count("SELECT revision FROM read_positions WHERE scope='" + std::string(channel) + "'");

    auto deleted = redact("m1", "spam");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->text, "Message deleted");
    EXPECT_EQ(deleted->kind, model::MessageKind::redacted);
    const std::string where = " WHERE message_id=" + std::to_string(id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_edits" + where), "0");
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_reactions" + where), "0");
    EXPECT_EQ(count("SELECT counts_unread+mention+notification_eligible FROM message_flags" + where), "0");
    EXPECT_EQ(count("SELECT text || recipient FROM direct_command_receipts"), "");
    EXPECT_EQ(count("SELECT revision FROM read_positions WHERE scope='" + std::string(channel) + "'"),
              std::to_string(std::stoi(revision) + 1));
    // Both versions of the text contain the word, so one query covers the original and the edit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_search WHERE message_search MATCH 'secret'"), "0");
    // Neither version had a fence, yet the deletion queues a rebuild, unlike an edit between plain
    // texts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_code_rebuilds"), "1");
    auto quoting = store->messageForInteraction(channel, replyID);
    ASSERT_TRUE(quoting && quoting->reply);
    // The reply keeps its link to the deleted line and loses only the quoted text.
    EXPECT_EQ(quoting->reply->text, std::nullopt);

    auto shown = presented(id, {});
    ASSERT_TRUE(shown.redaction);
    EXPECT_EQ(shown.redaction->reason, "spam");
    EXPECT_EQ(shown.canRedact, false);

    // Again: the line as it is, nothing written.
    auto again = redact("m1", "other");
    ASSERT_TRUE(again);
    // The first reason stays; a repeated deletion does not overwrite it.
    EXPECT_EQ(count("SELECT reason FROM message_redactions"), "spam");
}

TEST_F(StoreInteractionsTest, DeletingAReactionLineWithdrawsThatReaction) {
    const auto id = tagged("hello", "m1");
    // The event id is also the server id of the line that carried the reaction, which is how
    // redact() can reach it below.
    ASSERT_TRUE(react("m1", "👍", true, alice, 10, "reaction-line"));
    auto withdrawn = redact("reaction-line");
    ASSERT_TRUE(withdrawn);
    // The line returned is the one reacted to, as the reaction has no line of its own here.
    EXPECT_EQ(withdrawn->id, id);
    EXPECT_TRUE(presented(id).reactions->empty());
    EXPECT_TRUE(redact("reaction-line"));  // answered again, nothing written
    EXPECT_FALSE(redact("unknown"));
}

TEST_F(StoreInteractionsTest, ReceiptsReserveOnceAndAnswerRepeats) {
    const auto id = tagged("hello", "m1");
    const std::string clientId = "1B0E8E5C-1D1A-4C55-9E0C-6C0B5E2B1F11";
    model::MessageInteractionIntent intent{clientId, channel, id, Kind::reaction, "👍", true, alice.key};
    // True means newly reserved; false means the same action is already known and must not be sent
    // a second time.
    auto first = store->reserveInteraction(intent);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto lower = intent;
    // UUIDs are compared without regard to case, so this is the same receipt.
    lower.clientId = platform::ascii::lowercased(clientId);
    auto repeated = store->reserveInteraction(lower);
    ASSERT_TRUE(repeated);
    EXPECT_FALSE(*repeated);
    auto different = intent;
    different.value = "👎";
    EXPECT_EQ(failure(store->reserveInteraction(different)),
              (Failure{409, "This clientId already belongs to a different message action."}));
    EXPECT_EQ(store->interactionReceiptState(clientId).value(), State::pending);
    ASSERT_TRUE(store->finishInteraction(clientId, State::applied));
    // Finishing a receipt twice is no error, but the first outcome stands.
    ASSERT_TRUE(store->finishInteraction(clientId, State::failed));  // only pending changes
    EXPECT_EQ(store->interactionReceiptState(clientId).value(), State::applied);

    auto bad = intent;
    bad.clientId = "not-a-uuid";
    EXPECT_EQ(failure(store->reserveInteraction(bad)),
              (Failure{400, "Interaction requests require a UUID clientId and positive message ID."}));

    auto sent = line("own");
    // Messages and actions share one space of client ids, so an id used by a sent line cannot name
    // an action.
    sent.clientId = "2b0e8e5c-1d1a-4c55-9e0c-6c0b5e2b1f11";
    append(sent);
    auto taken = intent;
    taken.clientId = *sent.clientId;
    EXPECT_EQ(failure(store->reserveInteraction(taken)), (Failure{409, "This clientId already belongs to another action."}));

    auto untargetable = intent;
    untargetable.clientId = "3b0e8e5c-1d1a-4c55-9e0c-6c0b5e2b1f11";
    untargetable.messageId = appendText("no server id");
    EXPECT_EQ(failure(store->reserveInteraction(untargetable)),
              (Failure{409, "This message does not have an unambiguous server ID for this action."}));

    // The receipt outlives a restart: the same action is still recognised, not reserved again.
    store.reset();
    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened);
    store = std::move(*reopened);
    // Uses the lower-case id again, so matching without regard to case must also work on the
    // receipt read back from the file.
    auto afterRestart = store->reserveInteraction(lower);
    ASSERT_TRUE(afterRestart);
    EXPECT_FALSE(*afterRestart);
    EXPECT_EQ(store->interactionReceiptState(clientId).value(), State::applied);

    // Removing the line keeps its receipt in a removed state. A late repeat is therefore refused
    // instead of being taken for a new action.
    raw->execute("DELETE FROM messages WHERE id=" + std::to_string(id));
    EXPECT_EQ(failure(store->reserveInteraction(intent)),
              (Failure{409, "This action's history was removed. It will not be sent again."}));
}

}  // namespace
}  // namespace velkin::store
