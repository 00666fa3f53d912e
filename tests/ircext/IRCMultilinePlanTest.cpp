#include "core/ircext/IRCMultilinePlan.h"

#include <gtest/gtest.h>

namespace velkin::ircext {
namespace {

struct TextCase {
    std::string name;
    std::string text;
    bool accepted;
};

class IRCMultilinePlanTest : public testing::TestWithParam<TextCase> {};

TEST_P(IRCMultilinePlanTest, ValidatesText) {
    const auto& c = GetParam();
    auto checked = IRCMultilinePlan::validateText(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
        EXPECT_EQ(checked.error().description,
                  "Multiline messages must contain text, without NUL or carriage returns, up to 64 KiB.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IRCMultilinePlanTest,
    testing::Values(TextCase{"Lines", "one\ntwo\n\nthree", true}, TextCase{"Empty", "", false},
                    TextCase{"BlankLines", " \n\t\n \u3000", false}, TextCase{"CarriageReturn", "a\r\nb", false},
                    TextCase{"Nul", std::string("a\0b", 3), false},
                    TextCase{"AtLimit", std::string(IRCMultilinePlan::maximumTextBytes, 'x'), true},
                    TextCase{"OverLimit", std::string(IRCMultilinePlan::maximumTextBytes + 1, 'x'), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::ircext
