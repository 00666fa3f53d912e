/*
 * Checks how ASCIIArtwork judges single chat lines and which runs of lines it promotes. evidence
 * sorts a message into blank, supporting or structured, or gives nothing when the line cannot be
 * part of a drawing. promotedIDs looks across neighbouring messages and returns the ids of those
 * that form a drawing together, which takes at least three lines that agree in sender, direction
 * and kind and follow closely in time. The tests go the same way, from one text to whole runs, and
 * build their messages with line().
 */
#include "core/model/ASCIIArtwork.h"

#include <gtest/gtest.h>

#include "model/FormattingFixtures.h"
#include "core/model/IRCFormatting.h"

using namespace velkin::model;
using velkin::model::fixtures::makeFormatting;
using ASCIIArtwork::Evidence;

namespace {


// The defaults describe received messages from one sender, so that a test changes just the field
// it is about.
ChatMessage line(std::int64_t id, std::string text, int second = 0, std::string sender = "artist") {
    ChatMessage message;
    message.id = id;
    message.sender = std::move(sender);
    message.text = std::move(text);
    // Pads to two digits, since promotion reads the time back: 5 gives "05:51:05.000Z". second
    // must stay within 0 to 59.
    message.time = "2026-12-14T05:51:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000Z";
    message.delivery = Delivery::received;
    return message;
}

struct EvidenceCase {
    const char* name;
    std::string text;
    // nullopt differs from blank: a blank line may sit inside a drawing, a line without evidence
    // splits it.
    std::optional<Evidence> evidence;
};

// Lets gtest print a failing case as its text instead of the object's raw bytes. It must stay in
// the type's own namespace to be found.
std::ostream& operator<<(std::ostream& out, const EvidenceCase& c) { return out << '"' << c.text << '"'; }

class ASCIIArtworkTest : public ::testing::TestWithParam<EvidenceCase> {};

}  // namespace

// line() sets no formatting, so the raw text is what is judged here.
TEST_P(ASCIIArtworkTest, ClassifiesOneLine) {
    EXPECT_EQ(ASCIIArtwork::evidence(line(1, GetParam().text)), GetParam().evidence);
}

// Many cases come in near pairs that differ in one property, such as the double and the single
// space between "--==" and "--==", so a changed rule should be checked against both halves. Two
// slashes count as a link marker after the colon, not before it. Spaces between a quoted key and
// its colon do not hide the key. The CTCP literal is split because "\x01A" would be read as one
// longer hex escape.
INSTANTIATE_TEST_SUITE_P(Lines, ASCIIArtworkTest, ::testing::Values(
    EvidenceCase{"Empty", "", Evidence::blank},
    EvidenceCase{"WhiteSpace", "   \t", Evidence::blank},
    EvidenceCase{"TableRow", "| a | b |", Evidence::structured},              // table row, words and all
    EvidenceCase{"TableRowWithWords", "| name | status |", Evidence::structured},
    EvidenceCase{"ShortRow", "|ab|", Evidence::supporting},                   // too short for a row: stroke rules
    EvidenceCase{"TableRule", "+----+====+", Evidence::structured},           // table rule
    EvidenceCase{"ShortRule", "+-+", Evidence::supporting},                   // too short for a rule: stroke rules
    EvidenceCase{"UprightStrokes", "/\\_/\\", Evidence::structured},          // upright, several strokes
    EvidenceCase{"UprightOneKind", "||||", Evidence::supporting},             // upright, one stroke kind, no space
    EvidenceCase{"UprightWithSpaces", "( o.o )", Evidence::structured},       // upright with spaces
    EvidenceCase{"FewStrokes", "/\\", Evidence::supporting},                  // three or fewer, no space
    EvidenceCase{"NoUprightFewStrokes", "-- ==", Evidence::supporting},       // no upright, few strokes
    EvidenceCase{"DoubleSpacedStrokes", "--==  --==", Evidence::structured},  // eight strokes, two kinds, double space
    EvidenceCase{"SingleSpacedStrokes", "--== --==", Evidence::supporting},   // single spaces only
    EvidenceCase{"MostlyLetters", "a1b2c3 -", std::nullopt},                  // strokes under half of the visible
    EvidenceCase{"Prose", "( the cat )", std::nullopt},                       // prose: three letters in a row
    EvidenceCase{"QuotedKey", "{'id': 1}", std::nullopt},                     // a quoted key and colon
    EvidenceCase{"DoubleQuotedKey", "{\"x_1\"  :[]}", std::nullopt},
    EvidenceCase{"SlashesBeforeColon", "<//:ab>", Evidence::structured},
    EvidenceCase{"LinkMarker", "(://)", std::nullopt},                        // a link marker
    EvidenceCase{"Code", "x = {};", std::nullopt},                            // a line of code
    EvidenceCase{"NonASCIIVisible", "(\u00E9)", std::nullopt},                // non-ASCII visible scalar
    EvidenceCase{"NonASCIISpace", "(\u00A0)", Evidence::structured},          // a non-ASCII space is a space
    EvidenceCase{"CTCPAction", "\x01" "ACTION |x|x|\x01", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ASCIIArtworkEvidenceTest, EventLinesAndPreformattedLinesAreDecidedFirst) {
    auto event = line(1, "| a | b |");
    // The same text without an activity is structured in the table above, so the event mark is
    // decided before the text is looked at.
    event.activity = "join";
    EXPECT_EQ(ASCIIArtwork::evidence(event), std::nullopt);

    auto painted = line(2, "hello world, this is prose");
    // The preformatted layout alone makes the line structured, even though its text is prose.
    painted.formatting = makeFormatting("hello world, this is prose", {}, MessageFormatting::Layout::preformatted);
    EXPECT_EQ(ASCIIArtwork::evidence(painted), Evidence::structured);

    // Formatting codes are looked through: the plain text is what is examined.
    auto coded = line(3, "\x02|\x02 a | b |");
    coded.formatting = IRCFormatting::parse(coded.text, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::no);
    EXPECT_EQ(ASCIIArtwork::evidence(coded), Evidence::structured);

    auto broken = line(4, "x");
    // U+2028 is a line separator, so this one message would show as two lines; it gives no
    // evidence.
    broken.formatting = makeFormatting("| a |\u2028| b |", {});
    EXPECT_EQ(ASCIIArtwork::evidence(broken), std::nullopt);
}

TEST(ASCIIArtworkPromotionTest, PromotesTablesOfOneSenderWithinSeconds) {
    const std::vector table{line(1, "| a | b |", 0), line(2, "+---+---+", 1), line(3, "| c | d |", 2)};
    EXPECT_EQ(ASCIIArtwork::promotedIDs(table), (std::set<std::int64_t>{1, 2, 3}));
    // Both lines are structured, but a window needs three.
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(std::span(table).first(2)).empty());

    auto blankMiddle = table;
    // A blank line between two structured ones keeps the window whole and is promoted with them.
    blankMiddle[1].text = "";
    EXPECT_EQ(ASCIIArtwork::promotedIDs(blankMiddle), (std::set<std::int64_t>{1, 2, 3}));

    auto blankEnd = table;
    // The same two structured lines are not enough when the blank one comes last: a window cannot
    // end on it.
    blankEnd[2].text = " ";
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(blankEnd).empty());
}

TEST(ASCIIArtworkPromotionTest, LongerRunsArePromotedWholeAndBreaksSplitThem) {
    std::vector<ChatMessage> run;
    // Odd ids are rows and even ids are rules. The windows 1 to 3, 2 to 4 and 3 to 5 overlap and
    // together cover all five.
    for (int i = 1; i <= 5; ++i) run.push_back(line(i, i % 2 ? "| x | y |" : "+---+---+", i));
    run.push_back(line(6, "so what do you think", 6));
    run.push_back(line(7, "| x | y |", 7));
    EXPECT_EQ(ASCIIArtwork::promotedIDs(run), (std::set<std::int64_t>{1, 2, 3, 4, 5}));

    // At least two structured lines in a window: supporting lines alone never promote.
    const std::vector weak{line(1, "--", 0), line(2, "| x | y |", 1), line(3, "==", 2)};
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(weak).empty());
}

TEST(ASCIIArtworkPromotionTest, SenderDirectionNoticeAndTimeMustAgree) {
    // The whole table spans 10 seconds, so the 5-second limit holds between neighbours and not
    // from first to last.
    const std::vector table{line(1, "| a | b |", 0), line(2, "+---+---+", 5), line(3, "| c | d |", 10)};
    EXPECT_EQ(ASCIIArtwork::promotedIDs(table).size(), 3u);  // 5 seconds apart still counts

    auto late = table;
    // One millisecond more makes the second gap 5.001 seconds.
    late[2].time = "2026-12-14T05:51:10.001Z";
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(late).empty());

    auto backwards = table;
    // One second before the first line: a step back in time breaks the run however small it is.
    backwards[1].time = "2026-12-14T05:50:59.000Z";
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(backwards).empty());

    auto unparsable = table;
    // A time that cannot be read counts as a break, not as a gap of zero.
    unparsable[0].time = "yesterday";
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(unparsable).empty());

    auto otherSender = table;
    otherSender[1].sender = "Artist";  // no case folding
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(otherSender).empty());

    auto outgoing = table;
    outgoing[2].outgoing = true;
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(outgoing).empty());

    auto notice = table;
    notice[0].kind = MessageKind::notice;
    EXPECT_TRUE(ASCIIArtwork::promotedIDs(notice).empty());
    // Notices are promoted too. It is the mix of kinds above that broke the run.
    for (auto& message : notice) message.kind = MessageKind::notice;
    EXPECT_EQ(ASCIIArtwork::promotedIDs(notice).size(), 3u);
}
