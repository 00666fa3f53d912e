/*
 * Checks how the store groups chat lines into fenced code blocks as they are appended, and how it
 * groups them again in a rebuild. The tests append lines through say(), whose clock sets the gap
 * between neighbours, then compare what presented() reports with the rows read through raw. The
 * two can differ: an unclosed or overlong block has rows in message_code but is not presented.
 * Once a conversation is marked in message_code_rebuilds, nothing of it is presented and new lines
 * wait in message_code_pending until rebuildFully() has run.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::StoreMessageFixture;
using Part = model::MessageCodeBlock::Part;

class StoreCodeBlocksTest : public StoreMessageFixture {
protected:
    // A line of `sender`, `seconds` after the previous line.
    std::int64_t say(const std::string& text, const std::string& sender = "bob", int seconds = 1) {
        auto append = line(text);
        // The fixture itself moves the clock on by one second for a line, so only the difference
        // is added: 6 adds 5, and 0 takes the second back so that both lines share one time.
        clock += seconds - 1;
        append.time = timeAt(clock);
        append.sender = sender;
        return StoreMessageFixture::append(append).id;
    }

    std::unordered_map<std::int64_t, model::MessageCodeBlock> presented(const std::vector<std::int64_t>& ids) {
        auto blocks = store->codePresentations(channel, ids);
        EXPECT_TRUE(blocks) << blocks.error().description;
        // A failed query gives an empty map, which would satisfy tests that expect no blocks; the
        // expectation above still fails them.
        return blocks.value_or(std::unordered_map<std::int64_t, model::MessageCodeBlock>{});
    }

    void markForRebuild() {
        // Marking again sets after_id back to 0, so the rebuild begins at the conversation's first
        // line.
        raw->execute(std::string("INSERT INTO message_code_rebuilds(scope, after_id) VALUES('") + channel +
                     "', 0) ON CONFLICT(scope) DO UPDATE SET after_id = 0");
    }
    void rebuildFully(int limit) {
        int rounds = 0;
        while (true) {
            // Each call handles a bounded share and returns true while work is left; the cap on
            // rounds ends a rebuild that never finishes.
            auto more = store->rebuildInteractionFormatting(channel, limit);
            ASSERT_TRUE(more) << more.error().description;
            if (!*more) break;
            ASSERT_LT(++rounds, 1000);
        }
    }
};

TEST_F(StoreCodeBlocksTest, FencedLinesOfOneAuthorFormOneBlock) {
    auto open = say("```cpp");
    auto code = say("int x = 1;");
    auto close = say("```");
    auto after = say("prose again");

    auto blocks = presented({open, code, close, after});
    // The size is asserted first because operator[] below would insert a default entry for a
    // missing id.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[open], (model::MessageCodeBlock{open, Part::start, "cpp"}));
    EXPECT_EQ(blocks[code], (model::MessageCodeBlock{open, Part::body, "cpp"}));
    EXPECT_EQ(blocks[close], (model::MessageCodeBlock{open, Part::end, "cpp"}));

    auto lines = store->codeBlockMessages(channel, open);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 3u);
    EXPECT_EQ(lines->back().id, close);
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code_pending"), "0");
}

TEST_F(StoreCodeBlocksTest, AnotherAuthorBreaksTheBlockAndABareFenceOpensANewOne) {
    auto open = say("```python");
    auto intruder = say("print(1)", "carol");
    auto bare = say("```", "carol");
    auto code = say("x", "carol");
    auto close = say("```", "carol");

    auto blocks = presented({open, intruder, bare, code, close});
    // Bob's fence never closed, so it is not presented, although it opened a block when it was
    // stored.
    EXPECT_FALSE(blocks.contains(open));
    EXPECT_FALSE(blocks.contains(intruder));
    EXPECT_EQ(blocks[bare], (model::MessageCodeBlock{bare, Part::start, std::nullopt}));
    EXPECT_EQ(blocks[close].part, Part::end);
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code WHERE message_id = " + std::to_string(intruder)), "0");
}

TEST_F(StoreCodeBlocksTest, APauseOfMoreThanFiveSecondsLeavesTheBlockOpen) {
    auto open = say("```");
    auto late = say("code", "bob", 6);
    auto close = say("```");
    auto blocks = presented({open, late, close});
    // The late line is no part; the closing fence opens a block of its own that never closes.
    EXPECT_TRUE(blocks.empty());
    // An opening fence gets its row at once, before anyone knows whether the block will close.
    EXPECT_EQ(raw->value("SELECT part FROM message_code WHERE message_id = " + std::to_string(close)), "start");

    // Ends the block that the last fence left open; otherwise Bob's next fence would close that
    // one instead of starting a new one.
    say("a word from someone else", "carol");
    auto onTime = say("```");
    // Five seconds is still within the limit, which runs from line to line: this block spans ten
    // seconds in all.
    auto code = say("code", "bob", 5);
    auto end = say("```", "bob", 5);
    EXPECT_EQ(presented({onTime, code, end}).size(), 3u);
}

struct BlockLengthCase {
    // The two fences come on top, so 128 body lines make a block of 130 and 129 make one of 131.
    int bodyLines;
    bool presented;
};

class StoreCodeBlockLengthTest : public StoreCodeBlocksTest, public ::testing::WithParamInterface<BlockLengthCase> {};

TEST_P(StoreCodeBlockLengthTest, OnlyBlocksOfAtMost130LinesArePresented) {
    std::vector<std::int64_t> ids{say("```")};
    for (int i = 0; i < GetParam().bodyLines; ++i) ids.push_back(say("line", "bob", 0));
    ids.push_back(say("```", "bob", 0));
    EXPECT_EQ(presented(ids).size(), GetParam().presented ? ids.size() : 0u) << ids.size() << " lines";
    // Positions count from 0 at the opening fence. With 128 body lines the closing fence has
    // position 129; with 140 the rows stop at 130, one past the longest block presented.
    EXPECT_EQ(raw->value("SELECT MAX(position) FROM message_code"),
              std::to_string(std::min<int>(GetParam().bodyLines + 1, 130)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, StoreCodeBlockLengthTest,
                         ::testing::Values(BlockLengthCase{0, true}, BlockLengthCase{128, true},
                                           BlockLengthCase{129, false}, BlockLengthCase{140, false}),
                         [](const auto& info) { return "BodyLines" + std::to_string(info.param.bodyLines); });

TEST_F(StoreCodeBlocksTest, EventsNoticesAndCTCPLinesNeverJoin) {
    auto event = line("```");
    event.activity = "topic";
    auto notice = line("```");
    notice.kind = model::MessageKind::notice;
    // The leading 0x01 byte is what marks a CTCP message, so this text differs from a plain fence
    // by that byte alone.
    auto ctcp = line("\x01" "```");
    std::vector<std::int64_t> ids;
    for (const auto& each : {event, notice, ctcp}) ids.push_back(append(each).id);
    // Even an unclosed fence would leave a start row, so an empty table shows that none of the
    // three opened a block.
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code"), "0");
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code_pending"), "0");
}

TEST_F(StoreCodeBlocksTest, MarkedConversationWaitsForItsRebuild) {
    auto open = say("```sh");
    auto code = say("ls");
    auto close = say("```");
    markForRebuild();
    // The block was complete before the mark, yet it is withheld because its rows may no longer
    // fit the text.
    EXPECT_TRUE(presented({open, code, close}).empty());

    // A line stored meanwhile is left to the rebuild.
    auto next = say("```");
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code_pending WHERE message_id = " + std::to_string(next)), "1");
    auto scopes = store->pendingInteractionFormattingScopes();
    ASSERT_TRUE(scopes);
    EXPECT_EQ(*scopes, std::vector<std::string>{channel});

    // The closing fence was edited into prose before the rebuild.
    raw->execute("UPDATE messages SET text = 'done' WHERE id = " + std::to_string(close));
    // Two lines a round for four stored lines, so the open block has to carry over from one round
    // to the next.
    rebuildFully(2);

    // The edited line now continues the block, and the line stored meanwhile closes it.
    EXPECT_TRUE(store->pendingInteractionFormattingScopes()->empty());
    EXPECT_EQ(raw->value("SELECT COUNT(*) FROM message_code_pending"), "0");
    auto blocks = presented({open, code, close, next});
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[close], (model::MessageCodeBlock{open, Part::body, "sh"}));
    EXPECT_EQ(blocks[next], (model::MessageCodeBlock{open, Part::end, "sh"}));
}

TEST_F(StoreCodeBlocksTest, RebuildWithoutMarkWritesNothing) {
    // Leaves one row, so the comparison below has something that an unwanted rebuild could change.
    say("```");
    auto before = raw->rows("SELECT * FROM message_code");
    auto rebuilt = store->rebuildInteractionFormatting(channel, 10);
    ASSERT_TRUE(rebuilt);
    EXPECT_FALSE(*rebuilt);
    EXPECT_EQ(raw->rows("SELECT * FROM message_code"), before);
}

TEST_F(StoreCodeBlocksTest, PresentationsAreAskedInSlices) {
    std::vector<std::int64_t> ids{say("```")};
    for (int i = 0; i < 100; ++i) ids.push_back(say("x", "bob", 0));
    ids.push_back(say("```", "bob", 0));
    // Many more ids than one statement binds, most of them unknown.
    for (std::int64_t unknown = 10'000; unknown < 10'400; ++unknown) ids.push_back(unknown);
    // Two fences and 100 body lines, below the limit of 130; the 400 unknown ids add no entries.
    EXPECT_EQ(presented(ids).size(), 102u);
}

}  // namespace
}  // namespace velkin::store
