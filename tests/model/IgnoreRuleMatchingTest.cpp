/*
 * Runs IgnoreRule::matches over a table of rules, identities and case mappings, then checks how
 * actionFor chooses between matching rules. The same nickname pattern is tried under two mappings,
 * to show that the mapping passed in decides the result.
 */
#include "core/model/IgnoreRule.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

// The ID is constant because these tests look at matching alone and never validate a list.
IgnoreRule matchingRule(IgnoreKind kind, std::string pattern, IgnoreAction action = IgnoreAction::hide) {
    return IgnoreRule{"00000000-0000-4000-8000-000000000001", kind, std::move(pattern), action};
}

TEST(IgnoreRuleMatching, MatchesByKind) {
    const IRCUserIdentity user{"Nick{a}", "Ident", "Host.Example", "Acct"};
    // An identity with nothing but a nickname: account rules and masks have nothing to compare
    // with, and must not match.
    const IRCUserIdentity bare{"nick{a}", std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        IgnoreRule rule;
        IRCUserIdentity identity;
        IRCCaseMapping mapping;
        bool matches;
    };
    // "nick[a]" equals "Nick{a}" under rfc1459, where "[" folds to "{", but not under ascii, where
    // just the letters fold. "broken" has no "!" or "@" to split at, so it matches nobody.
    const std::vector<Case> cases = {
        {matchingRule(IgnoreKind::account, "acct"), user, IRCCaseMapping::rfc1459, true},
        {matchingRule(IgnoreKind::account, "acct"), bare, IRCCaseMapping::rfc1459, false},
        {matchingRule(IgnoreKind::nickname, "nick[a]"), user, IRCCaseMapping::rfc1459, true},
        {matchingRule(IgnoreKind::nickname, "nick[a]"), user, IRCCaseMapping::ascii, false},
        {matchingRule(IgnoreKind::hostmask, "*!ident@*.example"), user, IRCCaseMapping::rfc1459, true},
        {matchingRule(IgnoreKind::hostmask, "*!*@host.example"), bare, IRCCaseMapping::rfc1459, false},
        {matchingRule(IgnoreKind::hostmask, "n?ck*!*@*"), user, IRCCaseMapping::rfc1459, true},
        {matchingRule(IgnoreKind::hostmask, "other!*@*"), user, IRCCaseMapping::rfc1459, false},
        {matchingRule(IgnoreKind::hostmask, "broken"), user, IRCCaseMapping::rfc1459, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule.matches(c.identity, c.mapping), c.matches) << c.rule.pattern;
}

TEST(IgnoreRuleMatching, HideBeatsSilenceWhateverTheOrder) {
    const IRCUserIdentity user{"eve", "e", "h", std::nullopt};
    const std::vector<IgnoreRule> rules = {matchingRule(IgnoreKind::nickname, "eve", IgnoreAction::silence),
                                           matchingRule(IgnoreKind::hostmask, "*!e@h", IgnoreAction::hide)};
    // Both rules match eve; hide wins although silence is listed first.
    EXPECT_EQ(IgnoreRule::actionFor(user, rules, IRCCaseMapping::rfc1459), IgnoreAction::hide);
    EXPECT_EQ(IgnoreRule::actionFor(user, std::vector{rules[0]}, IRCCaseMapping::rfc1459), IgnoreAction::silence);
    // std::nullopt stands for having no list at all, and gives no action.
    EXPECT_EQ(IgnoreRule::actionFor(user, std::nullopt, IRCCaseMapping::rfc1459), std::nullopt);
}

}  // namespace
}  // namespace velkin::model
