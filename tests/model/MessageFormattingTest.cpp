/*
 * Pins the exact JSON written for formatted message text, and the rules for building and comparing
 * it. A formatting holds a plain text, a list of styled runs and optional layout details, and may
 * hold further formattings as its rows. The writing tests compare whole strings, so key order and
 * left-out keys count as much as values. The last two tests cover appendRun, which joins
 * neighbouring runs of equal style, and equality, which looks past different Unicode spellings of
 * the same text.
 */
#include "core/model/MessageFormatting.h"

#include <gtest/gtest.h>

#include "model/FormattingFixtures.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

using namespace velkin::model;
using velkin::model::fixtures::makeFormatting;
namespace json = velkin::platform::json;

namespace {


std::string written(const MessageFormatting& formatting) { return json::written(formatting); }

// Code is passed apart from the style because it is a field of the run itself. Two runs can
// therefore share a style and still differ.
MessageFormattingRun styledRun(std::string text, MessageTextStyle style = {}, bool code = false) {
    return MessageFormattingRun{std::move(text), std::move(style), code};
}

}  // namespace

TEST(MessageFormattingTest, EmptyFormattingWritesOnlyTextAndRuns) {
    EXPECT_EQ(written(MessageFormatting{}), R"({"plainText":"","runs":[]})");
}

TEST(MessageFormattingTest, RunWritesTrueFlagsThenCodeThenColours) {
    MessageTextStyle style;
    style.bold = true;
    style.foreground = "#FF0000";
    style.background = "#000000";
    // The first run has the default style and shrinks to its text alone: false flags and absent
    // colours leave no key behind.
    MessageFormatting formatting = makeFormatting("ab", {styledRun("a"), styledRun("b", style, true)});
    EXPECT_EQ(written(formatting),
              R"({"plainText":"ab","runs":[{"text":"a"},)"
              R"({"text":"b","bold":true,"code":true,"foreground":"#FF0000","background":"#000000"}]})");

    // The values go in by position: six flags, then foreground, then background. Changing the
    // order of the fields in MessageTextStyle would silently change what this line means.
    MessageTextStyle all{true, true, true, true, true, true, std::nullopt, "#00FF00"};
    formatting = makeFormatting("x", {styledRun("x", all)});
    EXPECT_EQ(written(formatting),
              R"({"plainText":"x","runs":[{"text":"x","bold":true,"italic":true,"underline":true,)"
              R"("strikethrough":true,"monospace":true,"reverse":true,"background":"#00FF00"}]})");
}

TEST(MessageFormattingTest, LayoutsAreToldAsLayoutAndMarkup) {
    MessageFormatting formatting = makeFormatting("x", {styledRun("x")});
    // The three layouts use different keys: preformatted appears under "layout", quote under
    // "markup", and code under both.
    formatting.layout = MessageFormatting::Layout::preformatted;
    EXPECT_EQ(written(formatting), R"({"plainText":"x","runs":[{"text":"x"}],"layout":"preformatted"})");

    formatting.layout = MessageFormatting::Layout::quote;
    formatting.quoteDepth = 2;
    EXPECT_EQ(written(formatting), R"({"plainText":"x","runs":[{"text":"x"}],"markup":"quote","quoteDepth":2})");

    formatting.layout = MessageFormatting::Layout::code;
    // The same object is reused from the quote step, so its depth has to be cleared or it would
    // still be set for the code block.
    formatting.quoteDepth.reset();
    formatting.codeBlock = MessageCodeBlock{42, MessageCodeBlock::Part::body, std::nullopt};
    EXPECT_EQ(written(formatting), R"({"plainText":"x","runs":[{"text":"x"}],"layout":"preformatted",)"
                                   R"("markup":"code","codeBlock":{"id":42,"part":"body"}})");

    formatting.codeBlock = MessageCodeBlock{1, MessageCodeBlock::Part::start, "c++"};
    EXPECT_EQ(written(formatting), R"({"plainText":"x","runs":[{"text":"x"}],"layout":"preformatted",)"
                                   R"("markup":"code","codeBlock":{"id":1,"part":"start","language":"c++"}})");
}

TEST(MessageFormattingTest, RowsAreWrittenRecursivelyInLineOrder) {
    MessageFormatting first = makeFormatting("```sh", {styledRun("```sh")}, MessageFormatting::Layout::code,
                            MessageCodeBlock{1, MessageCodeBlock::Part::start, "sh"});
    MessageFormatting second = makeFormatting("hi", {styledRun("hi")});
    MessageFormatting outer = makeFormatting("```sh\nhi", {styledRun("```sh\nhi")});
    // The outer formatting keeps the full text with its line break, while the rows repeat it line
    // by line, each with its own layout. The code block details therefore show up in the first row
    // and not on the outer object.
    outer.rows = std::vector{first, second};
    EXPECT_EQ(written(outer),
              R"({"plainText":"```sh\nhi","runs":[{"text":"```sh\nhi"}],"rows":[)"
              R"({"plainText":"```sh","runs":[{"text":"```sh"}],"layout":"preformatted","markup":"code",)"
              R"("codeBlock":{"id":1,"part":"start","language":"sh"}},)"
              R"({"plainText":"hi","runs":[{"text":"hi"}]}]})");
}

TEST(MessageFormattingTest, AppendRunMergesEqualStylesWhateverTheFeeding) {
    MessageTextStyle bold;
    bold.bold = true;
    std::vector<MessageFormattingRun> whole;
    appendRun(whole, "ab", {});
    appendRun(whole, "cd", bold);
    // Same style as "cd", but the code flag differs, so this text must start a run of its own.
    appendRun(whole, "e", bold, true);

    std::vector<MessageFormattingRun> fed;
    // Feeding "a" and then "b" has to end in the single run "ab", just as if both had come in one
    // call.
    for (char c : std::string("ab")) appendRun(fed, std::string(1, c), {});
    appendRun(fed, "", bold);  // empty text adds nothing, not even an empty run
    appendRun(fed, "c", bold);
    appendRun(fed, "d", bold);
    appendRun(fed, "e", bold, true);

    // Three runs are expected from both ways of feeding, though the second makes six calls, one of
    // them with empty text.
    const std::vector expected{styledRun("ab"), styledRun("cd", bold), styledRun("e", bold, true)};
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(fed, expected);
}

TEST(MessageFormattingTest, EqualityComparesTextsByCanonicalEquivalence) {
    // Both spell the same word: U+00E9 is one scalar, while "e" plus U+0301 is two. In UTF-8 that
    // makes 5 bytes against 6, so a plain byte comparison would call them different.
    MessageFormatting composed = makeFormatting("caf\u00E9", {styledRun("caf\u00E9")});
    MessageFormatting decomposed = makeFormatting("cafe\u0301", {styledRun("cafe\u0301")});
    EXPECT_EQ(composed, decomposed);

    MessageFormatting other = composed;
    other.runs[0].style.italic = true;
    EXPECT_NE(composed, other);

    // Starting again from the composed value keeps a single difference per check; otherwise the
    // italic flag would already make the two unequal.
    other = composed;
    other.rows = std::vector<MessageFormatting>{};
    EXPECT_NE(composed, other);  // absent rows equal only absent rows

    other = composed;
    other.layout = MessageFormatting::Layout::quote;
    EXPECT_NE(composed, other);
}
