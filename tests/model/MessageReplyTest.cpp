/*
 * Checks how a reply quotes the original message, how that quotation is stored, and how the
 * outgoing IRC line refers back to it. MessageReply::quoting strips control codes and shortens the
 * text, while fromJSON takes stored text unchanged. MessageReplies::prepare either puts the
 * server's id into a tag or falls back to writing the sender's nickname before the body.
 * MessageReplies::line builds the full PRIVMSG from the same inputs and applies the length limit
 * to everything but the tags.
 */
#include "core/model/MessageReply.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::model {
namespace {

namespace json = platform::json;
using MessageReplies::TagSupport;

// Repeats the unit as a whole, so an emoji of several bytes is never split.
std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

TEST(MessageReply, QuotesTheVisibleText) {
    // The literal is split after "\x01" because a hex escape takes as many hex digits as follow:
    // the "A" and "C" of ACTION would be swallowed. The same goes for the "4" after "\x03".
    EXPECT_EQ(MessageReply::quoting(1, "n", std::string("\x01" "ACTION waves\x01")).text, "waves");
    EXPECT_EQ(MessageReply::quoting(1, "n", std::string("\x01" "ACTION \x01")).text, "");
    EXPECT_EQ(MessageReply::quoting(1, "n", std::string("\x03" "4red\x0f plain")).text, "red plain");
    EXPECT_EQ(MessageReply::quoting(1, "n", repeated("x", 300)).text, repeated("x", 280));

    const std::string toned = "👋🏽";  // one character of two scalars
    // The cut counts visible characters. Each emoji here is two scalars and 8 bytes, so 280 of
    // them keep 560 scalars or 2240 bytes, and none loses its skin tone.
    const auto quote = MessageReply::quoting(std::nullopt, std::nullopt, repeated(toned, 281));
    EXPECT_EQ(quote.text, repeated(toned, 280));
    EXPECT_FALSE(quote.messageId);
    // No text stays absent, whereas an empty action above gives an empty text.
    EXPECT_FALSE(MessageReply::quoting(3, "n", std::nullopt).text);
}

TEST(MessageReply, WritesOnlyPresentKeysAndReadsThemBack) {
    EXPECT_EQ(json::written(MessageReply{}), "{}");
    const MessageReply reply{9, "nick", "hi"};
    EXPECT_EQ(json::written(reply), R"({"messageId":9,"sender":"nick","text":"hi"})");
    auto read = MessageReply::fromJSON(*json::parse(json::written(reply)));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, reply);

    // The stored quotation is taken as it is, even past 280 characters.
    auto parsed = json::parse(R"({"messageId":null,"text":")" + repeated("y", 300) + R"(","x":1})");
    ASSERT_TRUE(parsed);
    auto long_ = MessageReply::fromJSON(*parsed);
    ASSERT_TRUE(long_);
    EXPECT_EQ(long_->text->size(), 300u);
    EXPECT_FALSE(long_->messageId);

    // Null reads as absent, but a number written as a string refuses the record.
    auto wrong = json::parse(R"({"messageId":"9"})");
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(MessageReply::fromJSON(*wrong));
}

// Only the server id and the sender vary, the two parts that end up in the outgoing message.
MessageReplyTarget target(std::optional<std::string> serverId, std::string sender = "alice") {
    return MessageReplyTarget{12, std::move(sender), "original", std::move(serverId)};
}

TEST(MessageReplies, TagsTheReplyWithTheEscapedIdentity) {
    auto prepared = MessageReplies::prepare("hi", target("a;b c\\d"), TagSupport::yes);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->body, "hi");
    // Tag values have their own escapes: ";" becomes "\:", a space "\s" and a backslash is
    // doubled. The space at the end parts the tag from the command, so the line can follow
    // directly.
    EXPECT_EQ(prepared->tags, "@+reply=a\\:b\\sc\\\\d ");

    auto plain = MessageReplies::prepare("hi", std::nullopt, TagSupport::yes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "hi");
    EXPECT_EQ(plain->tags, "");
}

TEST(MessageReplies, FallsBackToAddressingTheSender) {
    for (const auto& reply : {target("id", "alice"), target(std::string(1025, 'a')), target(std::nullopt)}) {
        // Only the first target has the short id, and it goes without tag support. The other two
        // have support, so it must be their id, 1025 bytes long or missing, that forces the
        // fallback.
        const auto support = reply.serverId == "id" ? TagSupport::no : TagSupport::yes;
        auto prepared = MessageReplies::prepare("hi", reply, support);
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->body, "alice: hi");
        EXPECT_EQ(prepared->tags, "");
    }
    // The fallback puts the nickname into the visible text, so a name with a space can't be used
    // and the reply is refused.
    auto refused = MessageReplies::prepare("hi", target(std::nullopt, "bad nick"), TagSupport::yes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().description,
              "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.");
}

TEST(MessageReplies, LineMustFitOneIRCLineWithoutItsTags) {
    // "PRIVMSG #c :" is 12 bytes; the line proper may hold 510.
    auto fits = MessageReplies::line(repeated("x", 498), "#c", target(repeated("i", 1000)), TagSupport::yes);
    ASSERT_TRUE(fits);
    EXPECT_EQ(*fits, "@+reply=" + repeated("i", 1000) + " PRIVMSG #c :" + repeated("x", 498));

    // One byte more gives 12 + 499 = 511 and fails. The fallback case below reaches the same sum:
    // 12, plus 7 for "alice: ", plus 492.
    auto tooLong = MessageReplies::line(repeated("x", 499), "#c", std::nullopt, TagSupport::yes);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().description,
              "Message must fit one IRC line (512 bytes including framing and any reply nickname).");

    // The nickname fallback counts towards the limit.
    EXPECT_FALSE(MessageReplies::line(repeated("x", 492), "#c", target(std::nullopt), TagSupport::yes));
}

TEST(MessageReplies, LineRefusesEmptyOrBrokenText) {
    auto empty = MessageReplies::line("", "#c", std::nullopt, TagSupport::yes);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().description, "Message must contain text without NUL or line breaks.");
    EXPECT_FALSE(MessageReplies::line("a\nb", "#c", std::nullopt, TagSupport::yes));

    // An empty body passes here because the check sees the text after the nickname is added, and
    // "alice: " isn't empty.
    auto addressed = MessageReplies::line("", "#c", target(std::nullopt), TagSupport::yes);
    ASSERT_TRUE(addressed);
    EXPECT_EQ(*addressed, "PRIVMSG #c :alice: ");
}

}  // namespace
}  // namespace velkin::model
