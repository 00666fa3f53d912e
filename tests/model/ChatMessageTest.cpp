/*
 * Checks a chat message in three directions: out through the JSON writer, in through fromJSON, and
 * across to the copies made for display. Two builders supply the messages, one with the optional
 * parts unset and one with them filled in, and the tests change a copy of these. Writing is held
 * against literal bytes and against referenceJSON, which also supplies the input for several
 * reading tests. Formatting goes one way only: it is written out, but on reading it is worked out
 * again from the text. The words for delivery and kind are checked on their own, since JSON and
 * stored columns share them.
 */
#include "core/model/ChatMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "support/MessageReference.h"
#include "support/WireWords.h"

namespace velkin::model {
namespace {

namespace json = platform::json;
using velkin::testing::referenceJSON;

// Optional parts stay unset here, so a test that sets one part sees the effect of that part alone.
// The text must stay free of formatting codes: the round trip below expects no formatting to
// appear when this message is read back. The literal JSON in the first writing test repeats these
// values byte for byte.
ChatMessage minimalMessage() {
    ChatMessage message;
    message.id = 7;
    message.sender = "irc.example.net";
    message.text = "hello";
    message.time = "2026-12-14T05:51:54.123Z";
    message.delivery = Delivery::received;
    return message;
}

// Starts from the minimal message, so id, text and time are shared, then fills the optional parts.
// Two of the four permission flags are false on purpose: a false flag that is present must still
// be written, unlike an absent one. The literal in WritesEveryFieldInDeviceOrder must change along
// with any value here.
ChatMessage fullMessage() {
    ChatMessage message = minimalMessage();
    message.clientId = "0b0e6f1c-4a43-4c59-9d3f-2f5c8a7e1b2d";
    message.sender = "nick";
    message.outgoing = true;
    message.delivery = Delivery::submitted;
    message.mention = true;
    message.activity = "join";
    message.kind = model::MessageKind::redacted;
    message.reply = MessageReply{41, "other", "quoted"};
    message.editedAt = "2026-12-14T05:52:00.000Z";
    // The second reaction has no senders and a false reacted, so the expected JSON shows that both
    // are written, as "senders":[] and "reacted":false, and not dropped as empty.
    message.reactions = std::vector<MessageReaction>{{"👍", 2, true, {"nick", "other"}}, {"x", 1, false, {}}};
    message.canEdit = false;
    message.canReact = true;
    message.canUnreact = true;
    message.canRedact = false;
    message.redaction = MessageRedaction{"op", "2026-12-14T05:53:00.000Z", "spam"};
    MessageFormatting formatting;
    formatting.plainText = "hello";
    formatting.layout = MessageFormatting::Layout::preformatted;
    message.formatting = formatting;
    return message;
}

// A JSON syntax error and a refused field both come back as a failed Result. A refusal test
// therefore needs an object that is valid JSON, or it would pass without reaching fromJSON.
Result<ChatMessage> read(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    return ChatMessage::fromJSON(*value);
}

// An unset clientId is written as null and an unset mention as false, while the other unset
// optional parts have no key at all. Comparing the whole string catches an extra key as well as a
// missing one.
TEST(ChatMessage, WritesMinimalMessageWithNullClientIdAndFalseMention) {
    EXPECT_EQ(json::written(minimalMessage()),
              R"({"id":7,"clientId":null,"sender":"irc.example.net","text":"hello",)"
              R"("time":"2026-12-14T05:51:54.123Z","outgoing":false,"delivery":"received","mention":false})");
}

// The comparison is on bytes, so the order of the keys counts as much as their values. It also
// pins that formatting without runs still writes "runs":[], while its unset quoteDepth, codeBlock
// and rows leave no key.
TEST(ChatMessage, WritesEveryFieldInDeviceOrder) {
    EXPECT_EQ(json::written(fullMessage()),
              R"({"id":7,"clientId":"0b0e6f1c-4a43-4c59-9d3f-2f5c8a7e1b2d","sender":"nick","text":"hello",)"
              R"("time":"2026-12-14T05:51:54.123Z","outgoing":true,"delivery":"submitted","mention":true,)"
              R"("formatting":{"plainText":"hello","runs":[],"layout":"preformatted"},)"
              R"("activity":"join","kind":"redacted","reply":{"messageId":41,"sender":"other","text":"quoted"},)"
              R"("editedAt":"2026-12-14T05:52:00.000Z",)"
              R"("reactions":[{"value":"👍","count":2,"reacted":true,"senders":["nick","other"]},)"
              R"({"value":"x","count":1,"reacted":false,"senders":[]}],)"
              R"("canEdit":false,"canReact":true,"canUnreact":true,"canRedact":false,)"
              R"("redaction":{"sender":"op","time":"2026-12-14T05:53:00.000Z","reason":"spam"}})");
}

// An empty list and an absent one are different states: an engaged but empty optional writes the
// key, an unset one leaves it out.
TEST(ChatMessage, WritesAnEmptyReactionListAsAnEmptyArray) {
    ChatMessage message = minimalMessage();
    message.reactions = std::vector<MessageReaction>{};
    EXPECT_NE(json::written(message).find(R"("reactions":[])"), std::string::npos);
}

// The writer gives the bytes of the message as it was once built as a value, with slashes
// plain or escaped, whatever the texts hold and whichever optional parts are present.
TEST(ChatMessage, WriterGivesTheBytesOfTheValue) {
    // The string with a NUL needs its length of 10 given, because construction from a plain
    // literal would stop after "nul". The literals are split after \x02 and \x03 because a hex
    // escape takes every hex digit that follows: \x02b would be read as one escape and swallow the
    // b of "bold". The set also holds bytes that are not valid UTF-8, which both sides must turn
    // into the same output.
    const std::vector<std::string> awkward = {"",
                                              "\"quoted\"",
                                              "back\\slash",
                                              "a/b//c</script>",
                                              std::string("nul\0ctl\x01\x1f\x7f", 10),
                                              "tab\tnew\nline\r\f\b",
                                              "\U0001F600 caf\u00e9 cafe\u0301",
                                              "\xff\xfe bad \xc3",
                                              "\x02" "bold\x03" "4,5red\x0f"};
    // Every style flag and both colours are set, so each style key gets written at least once. The
    // run text "int/" and the language "c++/x" carry a slash, which makes the escaped mode matter
    // deep inside the formatting too.
    MessageTextStyle everyStyle{true, true, true, true, true, true, "#FF00AA", "#000000"};
    MessageFormatting code;
    code.plainText = "int/main";
    code.runs = {{"int/", everyStyle, true}, {"main", MessageTextStyle{}, false}};
    code.layout = MessageFormatting::Layout::code;
    code.codeBlock = MessageCodeBlock{3, MessageCodeBlock::Part::body, "c++/x"};
    MessageFormatting quote;
    quote.plainText = "> q";
    quote.runs = {{"q", MessageTextStyle{.italic = true, .background = "#010203"}, false}};
    quote.layout = MessageFormatting::Layout::quote;
    quote.quoteDepth = 2;
    MessageFormatting outer;
    outer.plainText = "a\nb";
    outer.runs = {{"a\nb", MessageTextStyle{.foreground = "#ABCDEF"}, false}};
    MessageFormatting fence;
    // A block with neither text, runs nor language, so the writer has to cope with a nested row
    // that is almost empty.
    fence.codeBlock = MessageCodeBlock{1, MessageCodeBlock::Part::end, std::nullopt};
    // The rows are copies, so code, quote and fence must be complete before this line; later
    // changes to them would not reach outer. It makes the writer go through formatting inside
    // formatting.
    outer.rows = std::vector<MessageFormatting>{code, quote, fence};

    using Change = std::function<void(ChatMessage&, const std::string&)>;
    // Each entry changes a minimal message and may use the awkward text or ignore it. The entries
    // for code, quote and rows capture the locals above by reference, which holds because the
    // table is used only within this test.
    const std::vector<std::pair<std::string, Change>> changes = {
        {"minimal", [](ChatMessage&, const std::string&) {}},
        {"full", [](ChatMessage& m, const std::string&) { m = fullMessage(); }},
        {"texts", [](ChatMessage& m, const std::string& t) { m.sender = t; m.text = t; m.time = t; m.clientId = t; }},
        {"activity", [](ChatMessage& m, const std::string& t) { m.activity = t; }},
        {"notice", [](ChatMessage& m, const std::string&) { m.kind = model::MessageKind::notice; }},
        {"redacted", [](ChatMessage& m, const std::string&) { m.kind = model::MessageKind::redacted; }},
        {"editedAt", [](ChatMessage& m, const std::string& t) { m.editedAt = t; }},
        {"empty reply", [](ChatMessage& m, const std::string&) { m.reply = MessageReply{}; }},
        {"reply id only", [](ChatMessage& m, const std::string&) { m.reply = MessageReply{.messageId = -3}; }},
        {"reply texts", [](ChatMessage& m, const std::string& t) { m.reply = MessageReply{std::nullopt, t, t}; }},
        {"no reactions", [](ChatMessage& m, const std::string&) { m.reactions = std::vector<MessageReaction>{}; }},
        {"reactions", [](ChatMessage& m, const std::string& t) {
             // The counts 0 and 1 << 20 (1048576) test both a lone zero and a number of several
             // digits. The second reaction mixes the awkward text with an empty sender and one
             // holding a slash, so separators and escapes meet in one list.
             m.reactions = std::vector<MessageReaction>{{t, 0, false, {}}, {"+1", 1 << 20, true, {t, "", "a/b"}}};
         }},
        {"flags", [](ChatMessage& m, const std::string&) { m.canEdit = true; m.canRedact = false; }},
        {"every flag",
         [](ChatMessage& m, const std::string&) { m.canEdit = m.canReact = m.canUnreact = m.canRedact = false; }},
        {"redaction", [](ChatMessage& m, const std::string& t) { m.redaction = MessageRedaction{t, t, std::nullopt}; }},
        {"redaction reason",
         [](ChatMessage& m, const std::string& t) { m.redaction = MessageRedaction{"op", "now", t}; }},
        {"plain formatting", [](ChatMessage& m, const std::string& t) {
             m.formatting = MessageFormatting{.plainText = t, .runs = {{t, MessageTextStyle{}, false}}};
         }},
        {"preformatted", [](ChatMessage& m, const std::string& t) {
             m.formatting = MessageFormatting{.plainText = t, .layout = MessageFormatting::Layout::preformatted};
         }},
        {"code", [&](ChatMessage& m, const std::string&) { m.formatting = code; }},
        {"quote", [&](ChatMessage& m, const std::string&) { m.formatting = quote; }},
        {"rows", [&](ChatMessage& m, const std::string&) { m.formatting = outer; }},
        {"extremes", [](ChatMessage& m, const std::string&) {
             // The lowest 64-bit value has no positive counterpart, so number output that negates
             // first and then prints the digits would go wrong here.
             m.id = std::numeric_limits<std::int64_t>::min();
             m.outgoing = true;
             m.mention = true;
             m.delivery = Delivery::failed;
         }},
    };
    // The 22 changes, 9 texts and 2 slash modes give 396 combinations, each written once alone and
    // once in a list.
    for (const auto& [name, change] : changes) {
        for (const auto& text : awkward) {
            // A fresh message for each text is needed because a change only sets fields and never
            // clears those set before.
            ChatMessage message = minimalMessage();
            change(message, text);
            for (auto slash : {json::Slash::plain, json::Slash::escaped}) {
                // The text goes into the trace as JSON, so control characters and a NUL show up as
                // escapes in a failure report. Without the trace a failure in these nested loops
                // would not tell which combination caused it.
                SCOPED_TRACE(name + " " + json::serialize(boost::json::value(text)) +
                             (slash == json::Slash::escaped ? " escaped" : " plain"));
                // The writer puts its output into this string, which must outlive it. The string
                // is compared while the writer still exists, so write() has to leave nothing
                // pending.
                std::string written;
                json::Writer out(written, slash);
                message.write(out);
                EXPECT_EQ(written, json::serialize(referenceJSON(message), slash));
                // After another value, as in a list: the separator comes once.
                std::string listed;
                json::Writer list(listed, slash);
                // With the minimal message first, the tested one must be preceded by exactly one
                // comma and the keys inside it must start without one. This catches a writer that
                // loses track of its separator state when it moves between array and object.
                list.beginArray();
                minimalMessage().write(list);
                message.write(list);
                list.endArray();
                const boost::json::array both{referenceJSON(minimalMessage()), referenceJSON(message)};
                EXPECT_EQ(listed, json::serialize(both, slash));
            }
        }
    }
}

// Reads from referenceJSON and not from the writer's output, so a fault in reading shows up here
// on its own. The tests above tie the writer to the same reference, which closes the circle.
TEST(ChatMessage, ReadsBackWhatItWritesExceptFormatting) {
    ChatMessage written = fullMessage();
    written.formatting.reset();  // "hello" has no codes, so nothing is recomputed
    auto read = ChatMessage::fromJSON(referenceJSON(written));
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, written);

    // The null clientId in this JSON must come back as an unset optional, or the two messages
    // would not be equal.
    auto minimal = ChatMessage::fromJSON(referenceJSON(minimalMessage()));
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, minimalMessage());
}

// Null counts as absent for the optional keys, and the unknown key "extra" is ignored. The time
// "x" is accepted too, so reading does not check that the time is a date.
TEST(ChatMessage, ReadsNullOptionalsAsAbsentAndMissingMentionAsFalse) {
    auto message = read(R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"failed",)"
                        R"("clientId":null,"kind":null,"reply":null,"reactions":null,"canEdit":null,"extra":[1]})");
    ASSERT_TRUE(message) << message.error().description;
    EXPECT_FALSE(message->mention);
    EXPECT_FALSE(message->clientId);
    // Kind is a plain enum and not an optional, so its absent state is the value plain.
    EXPECT_EQ(message->kind, MessageKind::plain);
    EXPECT_FALSE(message->reply);
    EXPECT_FALSE(message->reactions);
    EXPECT_FALSE(message->canEdit);
    EXPECT_EQ(message->delivery, Delivery::failed);
}

// The name becomes part of the generated test name, so it must be unique in the table and hold
// only letters and digits, as GoogleTest requires.
struct RefusalCase {
    const char* name;
    std::string object;
};

class ChatMessageRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Only the refusal is checked, not its status or wording. The object is printed because the
// generated name alone does not show which JSON was accepted by mistake.
TEST_P(ChatMessageRefusalTest, RefusesMissingOrMistypedKeys) {
    auto message = read(GetParam().object);
    EXPECT_FALSE(message) << GetParam().object;
}

// Apart from the last case, each object spoils one key of a message that would otherwise be read,
// so a refusal can be put down to that key. Copy a complete object when adding a case: a second
// missing key would hide what the case means to test. Null and an empty string differ for "kind":
// null reads as plain, "" is refused.
INSTANTIATE_TEST_SUITE_P(Objects, ChatMessageRefusalTest, ::testing::Values(
    RefusalCase{"IdMissing", R"({"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received"})"},
    RefusalCase{"IdString", R"({"id":"1","sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received"})"},
    RefusalCase{"IdFraction",
                R"({"id":1.5,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received"})"},
    RefusalCase{"SenderMissing", R"({"id":1,"text":"t","time":"x","outgoing":false,"delivery":"received"})"},
    RefusalCase{"OutgoingString",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":"no","delivery":"received"})"},
    RefusalCase{"DeliveryMissing", R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false})"},
    RefusalCase{"DeliveryUnknown", R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"odd"})"},
    RefusalCase{"DeliveryNumber", R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":1})"},
    RefusalCase{"MentionNumber",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received","mention":1})"},
    RefusalCase{"ClientIdNumber",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received","clientId":5})"},
    RefusalCase{"ReplyString",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received","reply":"r"})"},
    RefusalCase{"ReactionIncomplete",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received",)"
                R"("reactions":[{"value":"x"}]})"},
    RefusalCase{"RedactionIncomplete",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received",)"
                R"("redaction":{"sender":"o"}})"},
    RefusalCase{"KindUnknown",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received","kind":"odd"})"},
    RefusalCase{"KindEmpty",
                R"({"id":1,"sender":"a","text":"t","time":"x","outgoing":false,"delivery":"received","kind":""})"},
    RefusalCase{"NotAnObject", R"([1])"}),
    [](const auto& info) { return info.param.name; });

// The words devices read in "delivery" and the store keeps in its column.
TEST(DeliveryTest, EachDeliveryHasItsWireWord) {
    // The last list holds near misses for the parser, such as "Received" with a capital and
    // "submitted " with a trailing space. A new delivery needs its pair here.
    velkin::testing::expectWireWords<Delivery>({{Delivery::received, "received"},
                                                {Delivery::uncertain, "uncertain"},
                                                {Delivery::submitted, "submitted"},
                                                {Delivery::failed, "failed"}},
                                               parseDelivery, {"", "Received", "submitted ", "sent", "delivered"});
}

// The words devices read in "kind" and the store keeps in its column; a plain line has none.
TEST(MessageKindTest, EachKindHasItsWireWordAndAPlainLineNone) {
    // Plain is left out of the pairs because it has no word, and "plain" itself stands among the
    // wrong words. The lines below check plain separately.
    velkin::testing::expectWireWords<MessageKind>({{MessageKind::notice, "notice"}, {MessageKind::redacted, "redacted"}},
                                                  parseMessageKind, {"", "Notice", "notice ", "plain", "action"});
    EXPECT_EQ(wireName(MessageKind::plain), std::nullopt);
    EXPECT_EQ(parseMessageKind(""), std::nullopt);

    EXPECT_EQ(json::written(minimalMessage()).find("kind"), std::string::npos);
    // A column of no kind (NULL, or a word the store never writes) holds a plain line.
    EXPECT_EQ(storedMessageKind(std::nullopt), MessageKind::plain);
    EXPECT_EQ(storedMessageKind("notice"), MessageKind::notice);
    EXPECT_EQ(storedMessageKind("redacted"), MessageKind::redacted);
    // Reading a column is more lenient than reading JSON: "odd" becomes plain here, while the
    // KindUnknown case above refuses the whole message for the same word.
    EXPECT_EQ(storedMessageKind("odd"), MessageKind::plain);
}

TEST(ChatMessage, RecomputesFormattingFromTheTextWhenReading) {
    // A stored formatting is never trusted: plain text gives none at all.
    auto plain = read(R"({"id":1,"sender":"a","text":"plain","time":"x","outgoing":false,"delivery":"received",)"
                      R"("formatting":{"plainText":"plain","runs":[],"markup":"quote","quoteDepth":1}})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->formatting);

    auto coloured = read(R"({"id":1,"sender":"a","text":"\u0003)" R"(4red\u000f text","time":"x","outgoing":false,)"
                         R"("delivery":"received"})");
    ASSERT_TRUE(coloured);
    ASSERT_TRUE(coloured->formatting);
    EXPECT_EQ(coloured->formatting->plainText, "red text");
}

TEST(ChatMessage, EventLineFormattingKeepsOnlyTextAndRuns) {
    // Dense box art would be laid out preformatted on a chat line, never on an event line.
    const std::string art = "╔══════╗ ║██████║ ╚══════╝ \u00034x";
    // The same source is read twice and only activity differs, so any difference between the
    // results comes from that field. The colour code at the end of the art matters: text without
    // codes gives no formatting, and the event line would then have nothing to compare.
    ChatMessage source = minimalMessage();
    source.text = art;
    auto chat = ChatMessage::fromJSON(referenceJSON(source));
    source.activity = "join";
    auto event = ChatMessage::fromJSON(referenceJSON(source));
    ASSERT_TRUE(chat && event);
    ASSERT_TRUE(chat->formatting && event->formatting);
    EXPECT_EQ(chat->formatting->layout, MessageFormatting::Layout::preformatted);
    EXPECT_EQ(event->formatting->plainText, chat->formatting->plainText);
    EXPECT_EQ(event->formatting->runs, chat->formatting->runs);
    EXPECT_FALSE(event->formatting->layout);
    EXPECT_FALSE(event->formatting->quoteDepth);
    EXPECT_FALSE(event->formatting->codeBlock);
}

// First the message has no formatting, so the runs must come from the text and its bold codes;
// then it has one, which must be kept apart from its layout.
TEST(ChatMessage, PresentsAsArtwork) {
    ChatMessage message = minimalMessage();
    message.text = "\x02" "bold" "\x02 plain";
    auto art = message.presentedAsArtwork();
    ASSERT_TRUE(art.formatting);
    EXPECT_EQ(art.formatting->layout, MessageFormatting::Layout::preformatted);
    EXPECT_EQ(art.formatting->plainText, "bold plain");
    EXPECT_FALSE(message.formatting);  // the original is left as it was

    MessageFormatting quote;
    quote.plainText = "quoted";
    quote.runs = {MessageFormattingRun{"quoted", {}, false}};
    quote.layout = MessageFormatting::Layout::quote;
    quote.quoteDepth = 2;
    // The text still reads "bold plain" while the formatting says "quoted". Getting the quote's
    // runs back therefore proves that existing formatting is used and the text is not parsed
    // again. The quote depth goes, since it belongs to the layout that is replaced.
    message.formatting = quote;
    art = message.presentedAsArtwork();
    ASSERT_TRUE(art.formatting);
    EXPECT_EQ(art.formatting->layout, MessageFormatting::Layout::preformatted);
    EXPECT_EQ(art.formatting->runs, quote.runs);
    EXPECT_FALSE(art.formatting->quoteDepth);

    // An event line comes back untouched, even though it still carries the quote formatting that
    // was converted a moment ago.
    message.activity = "join";
    EXPECT_EQ(message.presentedAsArtwork(), message);
}

// The friendlier wording goes only into the formatting: the text keeps its "433", while the
// presented plain text no longer contains it.
TEST(ChatMessage, PresentsRecognisedStatusTextsButNotNotices) {
    ChatMessage message = minimalMessage();
    message.text = "433: Nickname is already in use";
    auto presented = message.presentedAsNetworkStatus();
    ASSERT_TRUE(presented.formatting);
    EXPECT_EQ(presented.text, message.text);
    EXPECT_EQ(presented.formatting->plainText.find("433"), std::string::npos);

    // This marker formatting makes the comparisons below strict, since both clearing it and
    // replacing it would break equality. The text is still the recognised 433 line, so in the
    // first comparison the notice kind alone prevents the change.
    MessageFormatting kept;
    kept.plainText = "kept";
    message.formatting = kept;
    message.kind = model::MessageKind::notice;
    EXPECT_EQ(message.presentedAsNetworkStatus(), message);

    message.kind = model::MessageKind::plain;
    message.text = "just words";
    EXPECT_EQ(message.presentedAsNetworkStatus(), message);
}

// Each step starts again from a copy of a, so one difference at a time decides the result: a flag,
// then a sender deep inside the last reaction.
TEST(ChatMessage, EqualityComparesEveryField) {
    ChatMessage a = fullMessage();
    ChatMessage b = a;
    EXPECT_EQ(a, b);
    b.canReact = false;
    EXPECT_NE(a, b);
    b = a;
    b.reactions->back().senders.push_back("late");
    EXPECT_NE(a, b);
    b = a;
    // One text spells the accented letter as e plus a combining mark (7 bytes in all), the other
    // as a single character (6 bytes). They must still be equal, so text cannot be compared byte
    // by byte.
    b.text = "he\u0301llo";
    a.text = "h\u00e9llo";
    EXPECT_EQ(a, b);  // canonically equivalent texts
}

}  // namespace
}  // namespace velkin::model
