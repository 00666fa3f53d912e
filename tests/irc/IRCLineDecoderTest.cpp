/*
 * Feeds raw bytes to the line decoder in arbitrary pieces and checks the lines that come out.
 * append only adds bytes; next must be called repeatedly and gives a line, nothing when more bytes
 * are needed, or an error for an oversized line. Bytes left after the last LF stay buffered for
 * the next append. Invalid UTF-8 is replaced, and repairUTF8 is also tested by itself.
 */
#include "core/irc/IRCLineDecoder.h"

#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"

namespace velkin::irc {
namespace {

// Every complete line the decoder gives for the bytes, until it needs more.
std::vector<std::string> framed(IRCLineDecoder& decoder, std::string_view bytes) {
    decoder.append(bytes);
    std::vector<std::string> lines;
    while (true) {
        auto line = decoder.next();
        EXPECT_TRUE(line) << (line ? "" : line.error().description);
        // The error check comes first because an error holds no optional to look into. An empty
        // line is still a line, so it does not end the loop.
        if (!line || !*line) return lines;
        lines.push_back(std::move(**line));
    }
}

using Lines = std::vector<std::string>;

TEST(IRCLineDecoder, SplitsAtLFAndDropsOneCR) {
    IRCLineDecoder decoder;
    EXPECT_EQ(framed(decoder, "PING :x\nPING :x\r\nPING :x\r\r\n\n\r\n"),
              (Lines{"PING :x", "PING :x", "PING :x\r", "", ""}));
    // Only the CR directly before the LF is dropped, so the third line keeps one, and the parser
    // refuses it.
    EXPECT_FALSE(model::IRCMessage::parse("PING :x\r"));
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(IRCLineDecoder, WaitsForTheRestOfAPartialLine) {
    IRCLineDecoder decoder;
    EXPECT_EQ(framed(decoder, "PRIVMSG #a :he"), Lines{});
    // A CR at the end of a read has to wait: only the LF in the next read shows that it belongs to
    // the line ending.
    EXPECT_EQ(framed(decoder, "llo\r"), Lines{});
    EXPECT_EQ(framed(decoder, "\nPI"), Lines{"PRIVMSG #a :hello"});
    EXPECT_EQ(framed(decoder, "NG\r\n"), Lines{"PING"});
}

TEST(IRCLineDecoder, ReassemblesAScalarSplitAcrossReads) {
    IRCLineDecoder decoder;
    // C3 and A9 together encode é. Repairing each read by itself would turn both halves into
    // replacement characters, so repair has to wait for the whole line.
    EXPECT_EQ(framed(decoder, "x \xC3"), Lines{});
    EXPECT_EQ(framed(decoder, "\xA9\r\n"), Lines{"x é"});
}

struct RepairCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string bytes;
    std::string text;
};

class IRCLineDecoderRepairTest : public ::testing::TestWithParam<RepairCase> {};

// A truncated but so far valid sequence gives one replacement: E2 82 before x becomes a single
// U+FFFD. In E0 80 80 the second byte is already out of range after E0, so each of the three bytes
// gets its own.
TEST_P(IRCLineDecoderRepairTest, ReplacesMaximalSubparts) {
    EXPECT_EQ(repairUTF8(GetParam().bytes), GetParam().text);
}

const std::string fffd = "\uFFFD";

INSTANTIATE_TEST_SUITE_P(Bytes, IRCLineDecoderRepairTest, ::testing::Values(
    RepairCase{"ValidText", "plain é 👍", "plain é 👍"},
    RepairCase{"InvalidByte", "a\xFF" "b", "a" + fffd + "b"},
    RepairCase{"Overlong", "\xC0\xAF", fffd + fffd},                             // overlong: no valid lead
    RepairCase{"SecondByteOutOfRange", "\xE0\x80\x80", fffd + fffd + fffd},      // second byte out of range
    RepairCase{"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},                 // surrogate
    RepairCase{"BeyondUnicode", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
    RepairCase{"TruncatedBeforeText", "\xE2\x82" "x", fffd + "x"},               // truncated: one replacement
    RepairCase{"TruncatedAtEnd", "\xF0\x9F\x91", fffd},                          // truncated at the end
    RepairCase{"TruncatedBeforeValid", "\xE2\x82\xE2\x82\xAC", fffd + "€"},
    RepairCase{"LoneContinuations", "\x80\x80", fffd + fffd}),
    [](const auto& info) { return info.param.name; });

TEST(IRCLineDecoder, RepairsInvalidUTF8AndPassesNUL) {
    IRCLineDecoder decoder;
    const auto lines = framed(decoder, std::string("A\xFFZ\r\nB\0C\n", 10));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "A" + fffd + "Z");
    // The explicit length keeps the NUL; built from the literal alone, the string would end after
    // B.
    EXPECT_EQ(lines[1], std::string("B\0C", 3));
    EXPECT_FALSE(model::IRCMessage::parse(lines[1]));
}

TEST(IRCLineDecoder, AcceptsTheLongestLine) {
    IRCLineDecoder decoder;
    const std::string longest(IRCLineDecoder::maximumLineBytes, 'x');
    EXPECT_EQ(framed(decoder, longest), Lines{});  // 8703 bytes without LF wait for more
    EXPECT_EQ(framed(decoder, "\n"), Lines{longest});

    // A final CR counts towards the limit but is not part of the line.
    EXPECT_EQ(framed(decoder, longest.substr(1) + "\r\n"), Lines{longest.substr(1)});
}

TEST(IRCLineDecoder, RefusesAnOversizedLine) {
    // The limit is 8703 bytes before the LF. The second input has no LF and is refused without
    // waiting for one; in the third the CR is byte 8704.
    for (const std::string& bytes : {std::string(8704, 'x') + "\n", std::string(8704, 'x'),
                                     std::string(8703, 'x') + "\r\n"}) {
        IRCLineDecoder decoder;
        // A good line ahead of the oversized one must still be delivered, and the error comes only
        // with the following call.
        decoder.append("PING :a\n");
        decoder.append(bytes);
        auto first = decoder.next();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, "PING :a");
        auto oversized = decoder.next();
        ASSERT_FALSE(oversized);
        EXPECT_EQ(oversized.error().status, 400);
        EXPECT_EQ(oversized.error().description, "IRC server sent an oversized line.");
        // Nothing of the oversized line is passed on afterwards.
        EXPECT_EQ(decoder.bufferedBytes(), 0u);
    }
}

}  // namespace
}  // namespace velkin::irc
