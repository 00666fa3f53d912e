#include <string>

#include <gtest/gtest.h>

#include "core/store/HistorySearch.h"

namespace velkin::store {
namespace {

struct ExpressionCase {
    std::string text;
    std::string expression;
};

class HistorySearchQueryTest : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(HistorySearchQueryTest, QuotesEveryTermAsAPhrase) {
    EXPECT_EQ(HistorySearchQuery::matchExpression(GetParam().text), GetParam().expression);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HistorySearchQueryTest,
    ::testing::Values(ExpressionCase{"quick fox", R"("quick" AND "fox")"},
                      ExpressionCase{R"(a "quick brown" fox)", R"("a" AND "quick brown" AND "fox")"},
                      ExpressionCase{R"(ab"cd"ef)", R"("ab" AND "cd" AND "ef")"},
                      ExpressionCase{R"(""")", R"("")"},
                      ExpressionCase{R"(a""b)", R"("a" AND "b")"},
                      ExpressionCase{R"("unclosed quote)", R"("unclosed quote")"},
                      ExpressionCase{"foo* NEAR(a b) -x", R"x("foo*" AND "NEAR(a" AND "b)" AND "-x")x"},
                      ExpressionCase{"plain_text:secret OR ^x", R"("plain_text:secret" AND "OR" AND "^x")"},
                      ExpressionCase{"tab\tand\xc2\xa0nbsp", R"("tab" AND "and" AND "nbsp")"}));

}  // namespace
}  // namespace velkin::store
