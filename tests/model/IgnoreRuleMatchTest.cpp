/*
 * Checks which identities an IgnoreRule matches by account, nickname or hostmask, and which action
 * a list of rules gives. Rules are built directly from their fields, so patterns reach matches
 * exactly as written, without passing through normalizedPattern.
 */
#include "core/model/IgnoreRule.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

// All rules share one ID here; matching and actionFor still tell them apart by kind, pattern and
// action.
IgnoreRule rule(IgnoreKind kind, std::string pattern, IgnoreAction action = IgnoreAction::hide) {
    return IgnoreRule{"00000000-0000-4000-8000-000000000001", kind, std::move(pattern), action};
}

TEST(IgnoreRuleMatchTest, Matches) {
    // Under rfc1459 the brackets "[" and "]" are the upper case of "{" and "}", so "Maya[1]" folds
    // to "maya{1}" and the brace patterns below match it.
    const IRCUserIdentity maya{"Maya[1]", "~maya", "Host.Example", "MayaAcct"};
    struct Case {
        std::string name;
        IgnoreRule rule;
        IRCUserIdentity identity;
        bool matches;
    } cases[] = {
        {"account in ASCII case", rule(IgnoreKind::account, "mayaacct"), maya, true},
        {"account star never matches", rule(IgnoreKind::account, "*"), IRCUserIdentity{"x", {}, {}, "*"}, false},
        {"no account", rule(IgnoreKind::account, "mayaacct"), IRCUserIdentity{"Maya[1]"}, false},
        {"nickname under rfc1459", rule(IgnoreKind::nickname, "maya{1}"), maya, true},
        {"mask", rule(IgnoreKind::hostmask, "maya{1}!*maya@*.example"), maya, true},
        {"mask question mark", rule(IgnoreKind::hostmask, "?aya*!?maya@host.exampl?"), maya, true},
        {"mask needs user and host", rule(IgnoreKind::hostmask, "*!*@*x"), IRCUserIdentity{"maya"}, false},
        {"mask with two bangs", rule(IgnoreKind::hostmask, "a!b!c@d"), maya, false},
        {"mask of another host", rule(IgnoreKind::hostmask, "*!*@other"), maya, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule.matches(c.identity, IRCCaseMapping::rfc1459), c.matches) << c.name;
}

TEST(IgnoreRuleMatchTest, HideBeatsSilence) {
    const IRCUserIdentity maya{"maya", "u", "h", std::nullopt};
    auto silence = rule(IgnoreKind::nickname, "maya", IgnoreAction::silence);
    auto hide = rule(IgnoreKind::hostmask, "*!u@h", IgnoreAction::hide);
    auto other = rule(IgnoreKind::nickname, "bob");
    // The silence rule comes first in the list, yet the later hide rule decides.
    EXPECT_EQ(IgnoreRule::actionFor(maya, {silence, hide}, IRCCaseMapping::ascii), IgnoreAction::hide);
    EXPECT_EQ(IgnoreRule::actionFor(maya, {silence, other}, IRCCaseMapping::ascii), IgnoreAction::silence);
    // No matching rule gives std::nullopt, the same answer as an empty list.
    EXPECT_EQ(IgnoreRule::actionFor(maya, {other}, IRCCaseMapping::ascii), std::nullopt);
    EXPECT_EQ(IgnoreRule::actionFor(maya, std::vector<IgnoreRule>{}, IRCCaseMapping::ascii), std::nullopt);
}

}  // namespace
}  // namespace velkin::model
