/*
 * Checks how stored lines are given their formatting for display, through presented and through
 * the snapshot that state returns. Lines are appended to the store first and then handed to the
 * service, which may also fetch earlier lines of the same block or run from the store. The result
 * therefore depends on a line's neighbours, its kind and the conversation it is shown in, not on
 * its text alone.
 */
#include "core/service/BouncerService.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/model/NetworkStatus.h"
#include "core/store/Store.h"
#include "service/BouncerServiceFixture.h"

namespace velkin::service {
namespace {

using model::ChatMessage;
using model::MessageCodeBlock;
using model::MessageFormatting;

class BouncerServicePresentationTest : public testing::BouncerServiceFixture {
protected:
    model::NetworkConfiguration config = network();
    // The member hides the fixture's function of the same name, so the call has to be qualified.
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");

    void SetUp() override {
        BouncerServiceFixture::SetUp();
        config.channels = {channel};
        build({config});
    }

    // Stores one received line and returns it as stored, with its id. The second is pasted behind
    // a literal 0 in the timestamp, so it must stay within 0 to 9. Without a scope the line goes
    // to the channel; passing config.id puts it in the network's status conversation.
    ChatMessage append(const std::string& text, int second = 0, model::MessageKind kind = model::MessageKind::plain,
                       std::optional<std::string> scope = std::nullopt,
                       std::optional<model::MessageReplyTarget> reply = std::nullopt) {
        store::MessageAppend line{
            .scope = scope.value_or(channel.id),
            .sender = "maya",
            .text = text,
            .time = "2026-03-04T05:06:0" + std::to_string(second) + ".000Z",
            .delivery = model::Delivery::received,
            .kind = kind,
            .replyTarget = std::move(reply),
        };
        // Declared before the append so that it is still alive while the store is written.
        store::Store::TestSetupOutsideTurns setup(*store);
        auto stored = store->appendMessage(line);
        EXPECT_TRUE(stored) << stored.error().description;
        return *stored;
    }

    // A missing scope means the channel here, so a test of the case without any conversation has
    // to call the service directly. A failed call is reported and yields an empty list, which then
    // fails the size checks of the callers.
    std::vector<ChatMessage> present(std::vector<ChatMessage> messages, bool preceding = false,
                                     std::optional<std::string> scope = std::nullopt) {
        auto shown = service->presented(std::move(messages), scope ? scope : channel.id, preceding);
        EXPECT_TRUE(shown) << shown.error().description;
        return shown ? *shown : std::vector<ChatMessage>{};
    }

    // Gives nullopt both for a line without formatting and for formatting without a layout.
    static std::optional<MessageFormatting::Layout> layoutOf(const ChatMessage& message) {
        return message.formatting ? message.formatting->layout : std::nullopt;
    }
};

TEST_F(BouncerServicePresentationTest, WithoutConversationTheLinesAreUntouched) {
    const auto line = append("use `make` here");
    // The text has backticks that would become a code run in a channel, and preceding lines are
    // requested too; without a conversation neither has an effect.
    auto shown = service->presented({line}, std::nullopt, true);
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, std::vector<ChatMessage>{line});
}

TEST_F(BouncerServicePresentationTest, LightMarkupAndMultiLineRows) {
    const auto code = append("use `make` here");
    const auto rows = append("first line\nsecond line");
    const auto notice = append("use `make` here", 0, model::MessageKind::notice);
    auto shown = present({code, rows, notice});
    ASSERT_EQ(shown.size(), 3u);

    ASSERT_TRUE(shown[0].formatting);
    // Only the presence of a code run is checked, not its position.
    EXPECT_TRUE(std::ranges::any_of(shown[0].formatting->runs, [](const auto& run) { return run.code; }));
    ASSERT_TRUE(shown[1].formatting);
    ASSERT_TRUE(shown[1].formatting->rows);
    EXPECT_EQ(shown[1].formatting->rows->size(), 2u);
    // A line with a kind never gets markup.
    EXPECT_EQ(shown[2].formatting, notice.formatting);
}

TEST_F(BouncerServicePresentationTest, FencedBlockLinesGetTheirCodeParts) {
    const auto open = append("```cpp");
    const auto body = append("int x = 1;");
    const auto close = append("```");
    auto shown = present({open, body, close});
    ASSERT_EQ(shown.size(), 3u);
    const std::vector<MessageCodeBlock::Part> parts{MessageCodeBlock::Part::start, MessageCodeBlock::Part::body,
                                                    MessageCodeBlock::Part::end};
    // All three lines carry the opening line's id and its language, including the closing fence,
    // whose own text names no language. That shared id is what ties the block together.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(shown[i].formatting && shown[i].formatting->codeBlock) << i;
        EXPECT_EQ(shown[i].formatting->layout, MessageFormatting::Layout::code);
        EXPECT_EQ(shown[i].formatting->codeBlock->id, open.id);
        EXPECT_EQ(shown[i].formatting->codeBlock->part, parts[i]);
        EXPECT_EQ(shown[i].formatting->codeBlock->language, "cpp");
    }

    // The closing line alone: only with preceding updates does the rest of its block come.
    EXPECT_EQ(present({close}).size(), 1u);
    // One line goes in and three come out: the opening and body lines are read back from the store
    // and formatted again along with the closing one.
    auto redrawn = present({close}, true);
    ASSERT_EQ(redrawn.size(), 3u);
    EXPECT_EQ(redrawn[0].id, open.id);
    EXPECT_EQ(redrawn[1].id, body.id);
    EXPECT_EQ(redrawn[1].formatting->codeBlock->part, MessageCodeBlock::Part::body);
}

TEST_F(BouncerServicePresentationTest, ArtRunsArePreformattedAndEarlierMembersRedrawn) {
    const auto a = append("| a | b |", 0);
    const auto b = append("+---+---+", 1);
    const auto c = append("| c | d |", 2);
    auto shown = present({a, b, c});
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& line : shown) EXPECT_EQ(layoutOf(line), MessageFormatting::Layout::preformatted) << line.text;

    EXPECT_EQ(present({c}).size(), 1u);
    // As with fenced blocks, the earlier members return with the newest one, since a line that
    // looked ordinary when it arrived can become part of a run later.
    auto redrawn = present({c}, true);
    ASSERT_EQ(redrawn.size(), 3u);
    EXPECT_EQ(redrawn[0].id, a.id);
    EXPECT_EQ(layoutOf(redrawn[0]), MessageFormatting::Layout::preformatted);

    // A lone structured line has no run around it.
    const auto lone = append("| e | f |", 9);
    // Stamped seven seconds after the last row of the run and shaped like one, this line is still
    // not laid out as art, although the three rows precede it in the store.
    EXPECT_NE(layoutOf(present({lone})[0]), MessageFormatting::Layout::preformatted);
}

TEST_F(BouncerServicePresentationTest, OutputIsInAscendingIdOrderAndRepliesStay) {
    const auto question = append("question?");
    const auto answer = append("answer", 1, model::MessageKind::plain, std::nullopt,
                               model::MessageReplyTarget{question.id, "maya", "question?", std::nullopt});
    // Handed over newest first on purpose; the channel's output is sorted by id, so the question
    // comes back in front.
    auto shown = present({answer, question});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, question.id);
    EXPECT_EQ(shown[1].id, answer.id);
    ASSERT_TRUE(shown[1].reply);
    EXPECT_EQ(shown[1].reply->messageId, question.id);
}

TEST_F(BouncerServicePresentationTest, StatusLinesGetNumericPresentationExceptNotices) {
    const auto numeric = append("IRC 433: Nickname is already in use.", 0, model::MessageKind::plain, config.id);
    const auto notice = append("IRC 433: Nickname is already in use.", 0, model::MessageKind::notice, config.id);
    const auto plain = append("Connecting to `irc`.", 0, model::MessageKind::plain, config.id);
    // Given in the reverse of the order they were appended, and kept that way, unlike channel
    // lines. Asking for preceding lines adds none here.
    auto shown = present({plain, notice, numeric}, true, config.id);
    ASSERT_EQ(shown.size(), 3u);
    // Same order as given, no markup.
    EXPECT_EQ(shown[0].formatting, plain.formatting);
    EXPECT_EQ(shown[1].formatting, notice.formatting);
    // Without this check the next comparison could pass with both sides empty.
    ASSERT_TRUE(model::NetworkStatus::presentation(numeric.text));
    EXPECT_EQ(shown[2].formatting, model::NetworkStatus::presentation(numeric.text));
}

TEST_F(BouncerServicePresentationTest, SnapshotSelectsNewestTwoHundredPresented) {
    // Numbered 0 to 249, so the newest 200 begin at 250 - 200 = 50. All share one timestamp, which
    // means time cannot decide which lines are selected.
    for (int i = 0; i < 250; ++i) append("line " + std::to_string(i));
    auto snapshot = service->state(channel.id);
    ASSERT_TRUE(snapshot) << snapshot.error().description;
    EXPECT_EQ(snapshot->conversationId, channel.id);
    ASSERT_EQ(snapshot->messages.size(), 200u);
    EXPECT_EQ(snapshot->messages.front().text, "line 50");
    EXPECT_EQ(snapshot->messages.back().text, "line 249");
    // The network is not started: the channel has no member list to show.
    EXPECT_EQ(snapshot->members, channels::ChannelMembersJSON::of(channels::ChannelMembers::unavailable));
    EXPECT_TRUE(snapshot->historyRevision);
    auto status = service->state(config.id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->conversationId, config.id);
    EXPECT_FALSE(status->members);

    // The second id matches the channel's in its first 35 characters and then differs, so a near
    // match must count as unknown too. Such a request succeeds without a conversation, messages or
    // members, but still carries the read states.
    for (const auto& unknown : {std::string("nowhere"), channel.id.substr(0, 35) + "X"}) {
        auto none = service->state(unknown);
        ASSERT_TRUE(none);
        EXPECT_FALSE(none->conversationId);
        EXPECT_TRUE(none->messages.empty());
        EXPECT_FALSE(none->members);
        EXPECT_EQ(none->readStates.size(), 2u);
    }
    // A channel resolves to the network that holds it, a network's id to itself, and an unknown id
    // to nothing.
    EXPECT_EQ(service->networkID(channel.id), config.id);
    EXPECT_EQ(service->networkID(config.id), config.id);
    EXPECT_FALSE(service->networkID("nowhere"));
}

}  // namespace
}  // namespace velkin::service
