/*
 * Checks how a search text becomes a match expression: it is split at white space and double
 * quotes, and the terms kept are quoted and joined by AND. The table's cases all run through one
 * parameterized test that compares the whole string, so term order and spacing count.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/store/HistorySearch.h"

namespace velkin::store {
namespace {

struct ExpressionCase {
    // Ends up in the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string text;
    std::string expression;
};

class HistorySearchQueryTest : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(HistorySearchQueryTest, QuotesEveryTermAsAPhrase) {
    EXPECT_EQ(HistorySearchQuery::matchExpression(GetParam().text), GetParam().expression);
}

// A term without a letter or digit is dropped: `rock & roll :)` leaves two terms, while a quoted
// "rock & roll" keeps its symbol. With no term left the result is an empty phrase, two quotes, not
// an empty string. SearchOperators needs the x delimiter because its `"b)"` would end a plain raw
// string.
INSTANTIATE_TEST_SUITE_P(
    Texts, HistorySearchQueryTest,
    ::testing::Values(ExpressionCase{"TwoWords", "quick fox", R"("quick" AND "fox")"},
                      ExpressionCase{"QuotedPhrase", R"(a "quick brown" fox)", R"("a" AND "quick brown" AND "fox")"},
                      ExpressionCase{"QuotesInsideWord", R"(ab"cd"ef)", R"("ab" AND "cd" AND "ef")"},
                      ExpressionCase{"LoneQuotes", R"(""")", R"("")"},
                      ExpressionCase{"EmptyQuotes", R"(a""b)", R"("a" AND "b")"},
                      ExpressionCase{"UnclosedQuote", R"("unclosed quote)", R"("unclosed quote")"},
                      ExpressionCase{"SearchOperators", "foo* NEAR(a b) -x",
                                     R"x("foo*" AND "NEAR(a" AND "b)" AND "-x")x"},
                      ExpressionCase{"ColumnFilterAndOr", "plain_text:secret OR ^x",
                                     R"("plain_text:secret" AND "OR" AND "^x")"},
                      ExpressionCase{"TabAndNoBreakSpace", "tab\tand\xc2\xa0nbsp", R"("tab" AND "and" AND "nbsp")"},
                      ExpressionCase{"SymbolBetweenWords", "rock & roll :)", R"("rock" AND "roll")"},
                      ExpressionCase{"EmojiBesideWord", "haha \xf0\x9f\x98\x82", R"("haha")"},
                      ExpressionCase{"SymbolInsideQuotedPhrase", R"("rock & roll" "&")", R"("rock & roll")"},
                      ExpressionCase{"OnlySymbols", "& -- *", R"("")"},
                      ExpressionCase{"DigitsAndOtherScripts", "5 \xd0\xb4\xd0\xb0", "\"5\" AND \"\xd0\xb4\xd0\xb0\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::store
