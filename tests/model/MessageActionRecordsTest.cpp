/*
 * Checks how the records for redacting, reacting to and editing messages pass between JSON text
 * and C++ values. The cases feed literal bodies to readRecord, which parses the text and hands the
 * value to the record's own fromJSON. They pin down which keys must be present, which may be null
 * or missing, and which types are refused. One case also fixes the exact text a redaction is
 * written as.
 */
#include "core/model/MessageActionRecords.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::model {
namespace {

namespace json = platform::json;

// A parse error and a refusal by the record leave through the same Result. A test that expects
// failure can't tell a typing slip in its literal from a rejected key, so keep the bodies
// well-formed.
template <class Record>
Result<Record> readRecord(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    return Record::fromJSON(*value);
}

TEST(MessageActionRecords, WritesRedactionWithoutAbsentReason) {
    EXPECT_EQ(json::written(MessageRedaction{"op", "2026-12-14T05:53:00.000Z", std::nullopt}),
              R"({"sender":"op","time":"2026-12-14T05:53:00.000Z"})");
    // A null reason reads the same as a missing one, but a missing time refuses the whole record.
    // The time is taken as text: "t" is no date and still reads.
    auto read = readRecord<MessageRedaction>(R"({"sender":"op","time":"t","reason":null})");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (MessageRedaction{"op", "t", std::nullopt}));
    EXPECT_FALSE(readRecord<MessageRedaction>(R"({"sender":"op"})"));
}

TEST(MessageActionRecords, ReactionNeedsAllFourKeys) {
    EXPECT_TRUE(readRecord<MessageReaction>(R"({"value":"x","count":1,"reacted":false,"senders":[]})"));
    EXPECT_FALSE(readRecord<MessageReaction>(R"({"value":"x","count":1,"reacted":false})"));
    // The elements of senders are checked too, so a number inside the array refuses the record
    // although all four keys are there.
    EXPECT_FALSE(readRecord<MessageReaction>(R"({"value":"x","count":1,"reacted":false,"senders":[1]})"));
}

TEST(MessageActionRecords, ReadsRedactRequestReasons) {
    // The object is left open on purpose: each case adds its own tail and the closing brace.
    const std::string head = R"({"conversationId":"c","messageId":5,"clientId":"k")";
    auto none = readRecord<MessageRedactRequest>(head + "}");
    auto null = readRecord<MessageRedactRequest>(head + R"(,"reason":null})");
    auto empty = readRecord<MessageRedactRequest>(head + R"(,"reason":"","other":true})");
    ASSERT_TRUE(none && null && empty);
    EXPECT_FALSE(none->reason);
    EXPECT_FALSE(null->reason);
    // An empty reason stays a present value, unlike null or a missing key. The unknown key "other"
    // does no harm.
    EXPECT_EQ(empty->reason, "");
    EXPECT_EQ(empty->messageId, 5);
}

TEST(MessageActionRecords, ReadsReactionRequestActivity) {
    const std::string head = R"({"conversationId":"c","messageId":5,"clientId":"k","value":"👍")";
    auto withdraw = readRecord<MessageReactionRequest>(head + R"(,"active":false})");
    ASSERT_TRUE(withdraw);
    EXPECT_FALSE(withdraw->active);
    EXPECT_EQ(withdraw->value, "👍");
    // There is no default for active; without it the request could mean adding or withdrawing.
    EXPECT_FALSE(readRecord<MessageReactionRequest>(head + "}"));
    EXPECT_FALSE(readRecord<MessageReactionRequest>(head + R"(,"active":"yes"})"));
}

// The name becomes part of the gtest name, so it must be unique and hold only letters, digits or
// underscores.
struct RecordRefusalCase {
    const char* name;
    std::string body;
};

class MessageEditRequestRefusalTest : public ::testing::TestWithParam<RecordRefusalCase> {};

TEST_P(MessageEditRequestRefusalTest, RefusesMissingOrMistypedKeys) {
    EXPECT_FALSE(readRecord<MessageEditRequest>(GetParam().body)) << GetParam().body;
}

// Whole numbers in the signed 64-bit range are the only ids that fit: 9223372036854775808 is 2^63,
// one more than the largest.
INSTANTIATE_TEST_SUITE_P(Bodies, MessageEditRequestRefusalTest, ::testing::Values(
    RecordRefusalCase{"MessageIdString", R"({"conversationId":"c","messageId":"5","clientId":"k","text":"t"})"},
    RecordRefusalCase{"MessageIdFraction", R"({"conversationId":"c","messageId":5.5,"clientId":"k","text":"t"})"},
    RecordRefusalCase{"MessageIdTooLarge",
                R"({"conversationId":"c","messageId":9223372036854775808,"clientId":"k","text":"t"})"},
    RecordRefusalCase{"ClientIdMissing", R"({"conversationId":"c","messageId":5,"text":"t"})"},
    RecordRefusalCase{"ConversationIdMissing", R"({"messageId":5,"clientId":"k","text":"t"})"},
    RecordRefusalCase{"TextMissing", R"({"conversationId":"c","messageId":5,"clientId":"k"})"}),
    [](const auto& info) { return info.param.name; });

TEST(MessageActionRecords, EditRequestTakesEmptyTextForLaterRules) {
    // Reading checks presence and type, not content, so an empty text and the id -1 both get
    // through.
    auto edit = readRecord<MessageEditRequest>(R"({"conversationId":"c","messageId":-1,"clientId":"k","text":""})");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, "");
    EXPECT_EQ(edit->messageId, -1);
}

}  // namespace
}  // namespace velkin::model
