/*
 * Covers an IgnoreRule from input to use: normalizedPattern accepts or refuses a typed pattern,
 * glob compares masks, matches and actionFor apply rules to a user, validate checks a whole list
 * and toJSON writes a rule out. Matching is table-driven, and each case with a single rule is
 * checked through both matches and actionFor. The matching tables build rules directly, so they
 * can hold patterns that normalizedPattern would refuse.
 */
#include "core/model/IgnoreRule.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::model {
namespace {

// These sentences are compared word for word with the error descriptions, so a change of wording
// in the model must be made here as well.
const std::string hostmaskSentence = "Enter a hostmask such as *!username@hostname. A mask cannot match everyone.";
const std::string accountSentence = "Enter one account name without spaces or wildcards.";

IgnoreRule ignoreRule(IgnoreKind kind, std::string pattern, IgnoreAction action = IgnoreAction::hide) {
    // The counter runs on across all tests in the process, so each call yields a different ID, and
    // lists built from this helper pass the uniqueness check in validate.
    static int counter = 0;
    // A UUID takes 36 characters, here 24 of fixed prefix and 12 zero-padded digits, plus one for
    // the terminating NUL.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++counter);
    return IgnoreRule{id, kind, std::move(pattern), action};
}

// The defaults give a user and host but no account, so a mask can match unless a case passes an
// empty value for one of them.
IRCUserIdentity user(std::string nick, std::optional<std::string> username = "user",
                     std::optional<std::string> host = "host.example", std::optional<std::string> account = {}) {
    return IRCUserIdentity{std::move(nick), std::move(username), std::move(host), std::move(account)};
}

TEST(IgnoreRuleTest, PatternsAreNormalisedOrRefusedByKind) {
    struct Case {
        IgnoreKind kind;
        std::string pattern;
        std::optional<std::string> stored;  // none: refused
        std::string sentence = {};
    };
    // Nicknames and masks are stored in lower case, but "maya[x]" keeps its brackets: no case
    // mapping is passed here, so folding them is left to matching. "*!?*@*" is refused because it
    // consists of wildcards alone. An account may have 64 characters and not 65, and "m\xc3\xa4"
    // fails because it holds a non-ASCII letter. The last mask is 4 + 253 = 257 characters long.
    const Case cases[] = {
        {IgnoreKind::nickname, "Maya[x]", "maya[x]"},
        {IgnoreKind::account, "MayaAcct", "mayaacct"},
        {IgnoreKind::account, "", std::nullopt, accountSentence},
        {IgnoreKind::account, "a b", std::nullopt, accountSentence},
        {IgnoreKind::account, "ma*", std::nullopt, accountSentence},
        {IgnoreKind::account, "a@b", std::nullopt, accountSentence},
        {IgnoreKind::account, "m\xc3\xa4", std::nullopt, accountSentence},
        {IgnoreKind::account, std::string(64, 'a'), std::string(64, 'a')},
        {IgnoreKind::account, std::string(65, 'a'), std::nullopt, accountSentence},
        {IgnoreKind::hostmask, "*!User@HOST.example", "*!user@host.example"},
        {IgnoreKind::hostmask, "*!?*@*", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "nick!user", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "a@b!c@d", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "a!b@c@d", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "!b@c", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "a!@c", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "a!b@", std::nullopt, hostmaskSentence},
        {IgnoreKind::hostmask, "*!*@" + std::string(253, 'h'), std::nullopt, hostmaskSentence},
    };
    for (const auto& c : cases) {
        auto normalised = IgnoreRule::normalizedPattern(c.pattern, c.kind);
        if (c.stored) {
            // The ASSERT stops the test before an error result is dereferenced as a value.
            ASSERT_TRUE(normalised) << c.pattern << ": " << normalised.error().description;
            EXPECT_EQ(*normalised, *c.stored);
        } else {
            ASSERT_FALSE(normalised) << c.pattern;
            // A refused pattern is reported as a bad request, with the sentence that belongs to
            // its kind.
            EXPECT_EQ(normalised.error().status, 400);
            EXPECT_EQ(normalised.error().description, c.sentence) << c.pattern;
        }
    }
    // A nickname pattern is refused with the nickname validator's own sentence.
    auto badNick = IgnoreRule::normalizedPattern("bad nick", IgnoreKind::nickname);
    ASSERT_FALSE(badNick);
    EXPECT_EQ(badNick.error().status, 400);
}

// A glob must cover the whole subject: "a*b" fails on "axxbc" because the "c" is left over. "*"
// may stand for nothing, so "abc***" matches "abc", while "?" takes exactly one byte, so "a?c"
// fails on "ac".
TEST(IgnoreRuleTest, GlobMatchesBytesWithStarsAndQuestionMarks) {
    struct Case {
        std::string pattern, subject;
        bool matches;
    };
    const Case cases[] = {
        {"a*b", "ab", true},        {"a*b", "axxb", true},     {"a*b", "axxbc", false}, {"a?c", "abc", true},
        {"a?c", "ac", false},       {"abc***", "abc", true},   {"*", "", true},         {"", "x", false},
        {"*a", "*ba", false},  // the star is consumed by the subject's star
        {"*a", "xba", true},        {"*.example", "host.example", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IgnoreRule::glob(c.pattern, c.subject), c.matches) << c.pattern << " / " << c.subject;
}

// MARK: matching

constexpr std::optional<IgnoreAction> noAction = std::nullopt;
// Typed as optionals so that the table below can mix them with noAction, and compare them directly
// with what actionFor returns.
constexpr std::optional<IgnoreAction> hideAction = IgnoreAction::hide;
constexpr std::optional<IgnoreAction> silenceAction = IgnoreAction::silence;

// Who a rule list applies to and what it does to them. A case of one rule also holds
// `matches` to the answer: a match is any action.
struct IgnoreMatchCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    std::string name;
    std::optional<std::vector<IgnoreRule>> rules;  // none: the network has no list
    IRCUserIdentity identity;
    IRCCaseMapping mapping;
    std::optional<IgnoreAction> action;
};

class IgnoreRuleMatchTest : public ::testing::TestWithParam<IgnoreMatchCase> {};

TEST_P(IgnoreRuleMatchTest, ActionFollowsTheMatchingRules) {
    const auto& c = GetParam();
    if (c.rules) {
        // The list is passed once as a plain vector and once, below, as the optional; both forms
        // must give the same answer.
        EXPECT_EQ(IgnoreRule::actionFor(c.identity, *c.rules, c.mapping), c.action);
        // With a single rule there is no precedence to settle, so having an action and matching
        // must be the same thing. With several rules, one may match without deciding the action.
        if (c.rules->size() == 1) {
            EXPECT_EQ(c.rules->front().matches(c.identity, c.mapping), c.action.has_value());
        }
    }
    // Runs for each case, including those without a list, where the answer must be no action.
    EXPECT_EQ(IgnoreRule::actionFor(c.identity, c.rules, c.mapping), c.action);
}

std::vector<IgnoreMatchCase> ignoreMatchCases() {
    using enum IgnoreKind;
    const auto rfc = IRCCaseMapping::rfc1459;
    const auto ascii = IRCCaseMapping::ascii;
    // Wraps one rule in a list, which also makes the test above check that rule through matches.
    auto one = [](IgnoreKind kind, std::string pattern, IgnoreAction action = IgnoreAction::hide) {
        return std::vector{ignoreRule(kind, std::move(pattern), action)};
    };
    // The identities differ in what a rule can get hold of: "full" and "braces" have every field,
    // with the nickname in brackets or braces to tell the case mappings apart, "nickOnly" lacks
    // user, host and account, and "maya" lacks just the account.
    const IRCUserIdentity full{"Maya[1]", "~maya", "Host.Example", "MayaAcct"};
    const IRCUserIdentity braces{"Nick{a}", "Ident", "Host.Example", "Acct"};
    const IRCUserIdentity nickOnly{"nick{a}", std::nullopt, std::nullopt, std::nullopt};
    const IRCUserIdentity maya{"maya", "u", "h", std::nullopt};
    const auto silencedMaya = ignoreRule(nickname, "maya", IgnoreAction::silence);
    // Matches maya by user and host while silencedMaya matches by nickname, so both apply to the
    // same identity and the action has to be chosen between them.
    const auto hiddenMask = ignoreRule(hostmask, "*!u@h", IgnoreAction::hide);
    return {
        // Accounts: compared whole in ASCII case, never as a pattern.
        {"AccountInASCIICase", one(account, "mayaacct"), full, rfc, hideAction},
        {"AccountInASCIICaseUnderASCII", one(account, "mayaacct"), user("x", {}, {}, "MayaAcct"), ascii, hideAction},
        {"AccountOfAnotherCase", one(account, "acct"), braces, rfc, hideAction},
        {"AccountStarIsNoWildcard", one(account, "*"), IRCUserIdentity{"x", {}, {}, "*"}, rfc, noAction},
        {"AccountAgainstAStar", one(account, "mayaacct"), user("x", {}, {}, "*"), ascii, noAction},
        {"NoAccountOnTheLine", one(account, "mayaacct"), IRCUserIdentity{"Maya[1]"}, rfc, noAction},
        {"NoAccountWithUserAndHost", one(account, "mayaacct"), user("x"), ascii, noAction},
        {"NoAccountNorUserNorHost", one(account, "acct"), nickOnly, rfc, noAction},
        // Nicknames: folded by the network's case mapping.
        {"NicknameBracesUnderRFC1459", one(nickname, "maya{1}"), full, rfc, hideAction},
        {"NicknameBracketsUnderRFC1459", one(nickname, "nick[a]"), braces, rfc, hideAction},
        {"NicknameBracketsUnderASCII", one(nickname, "nick[a]"), braces, ascii, noAction},
        {"NicknameUpperCaseBracesUnderRFC1459", one(nickname, "maya[1]"), user("MAYA{1}"), rfc, hideAction},
        {"NicknameUpperCaseBracesUnderASCII", one(nickname, "maya[1]"), user("MAYA{1}"), ascii, noAction},
        {"NicknameSameBracketsUnderASCII", one(nickname, "maya[1]"), user("Maya[1]"), ascii, hideAction},
        // Hostmasks: nick!user@host, each part a glob.
        {"Mask", one(hostmask, "maya{1}!*maya@*.example"), full, rfc, hideAction},
        {"MaskOfUserAndHost", one(hostmask, "*!ident@*.example"), braces, rfc, hideAction},
        {"MaskQuestionMarks", one(hostmask, "?aya*!?maya@host.exampl?"), full, rfc, hideAction},
        {"MaskQuestionMarkInTheNick", one(hostmask, "n?ck*!*@*"), braces, rfc, hideAction},
        {"MaskHostInAnotherCase", one(hostmask, "m*!*@*.example"), user("Maya", "u", "Host.EXAMPLE"), rfc, hideAction},
        {"MaskNeedsUserAndHost", one(hostmask, "*!*@*x"), IRCUserIdentity{"maya"}, rfc, noAction},
        {"MaskNeedsAHost", one(hostmask, "*!*@host.example"), nickOnly, rfc, noAction},
        {"MaskWithoutTheLinesHost", one(hostmask, "m*!*@*.example"), user("Maya", "u", std::nullopt), rfc, noAction},
        {"MaskOfAnotherNick", one(hostmask, "other!*@*"), braces, rfc, noAction},
        {"MaskOfAnotherNickSameHost", one(hostmask, "m*!*@*.example"), user("bob", "u", "host.example"), rfc, noAction},
        {"MaskOfAnotherHost", one(hostmask, "*!*@other"), full, rfc, noAction},
        {"MaskWithTwoBangs", one(hostmask, "a!b!c@d"), full, rfc, noAction},
        {"MaskThatCannotBeSplit", one(hostmask, "broken"), braces, rfc, noAction},
        {"MaskThatCannotBeSplitAgainstItsOwnText", one(hostmask, "broken"), user("broken"), ascii, noAction},
        // Lists: "hide" wins over "silence" whatever the order; no match, no list: no action.
        {"HideAfterSilence", std::vector{silencedMaya, hiddenMask}, maya, ascii, hideAction},
        {"HideBeforeSilence", std::vector{hiddenMask, silencedMaya}, maya, ascii, hideAction},
        {"SilenceBesideAnotherNick", std::vector{silencedMaya, ignoreRule(nickname, "bob")}, maya, ascii, silenceAction},
        {"OnlyAnotherNick", one(nickname, "bob"), maya, ascii, noAction},
        {"EmptyList", std::vector<IgnoreRule>{}, maya, ascii, noAction},
        {"HideByMaskAfterSilenceUnderRFC1459",
         std::vector{ignoreRule(nickname, "eve", IgnoreAction::silence), ignoreRule(hostmask, "*!e@h")},
         IRCUserIdentity{"eve", "e", "h", std::nullopt}, rfc, hideAction},
        {"SilenceAloneUnderRFC1459", one(nickname, "eve", IgnoreAction::silence),
         IRCUserIdentity{"eve", "e", "h", std::nullopt}, rfc, silenceAction},
        {"NoListUnderRFC1459", std::nullopt, IRCUserIdentity{"eve", "e", "h", std::nullopt}, rfc, noAction},
        {"HideByNickMaskAfterSilence",
         std::vector{ignoreRule(nickname, "maya", IgnoreAction::silence), ignoreRule(hostmask, "maya!*@*")},
         user("maya"), rfc, hideAction},
        {"SilenceOfTheNickAlone", one(nickname, "maya", IgnoreAction::silence), user("maya"), rfc, silenceAction},
        {"SilenceOfAnotherNick", one(nickname, "maya", IgnoreAction::silence), user("bob"), rfc, noAction},
        {"NoList", std::nullopt, user("maya"), rfc, noAction},
    };
}

INSTANTIATE_TEST_SUITE_P(Every, IgnoreRuleMatchTest, ::testing::ValuesIn(ignoreMatchCases()),
                         [](const auto& info) { return info.param.name; });

TEST(IgnoreRuleTest, ListsAreLimitedToUniqueUUIDsAndValidPatterns) {
    std::vector<IgnoreRule> rules;
    // 128 rules is the largest list accepted; the rule added further down makes it 129 and is
    // refused.
    for (int i = 0; i < 128; ++i) rules.push_back(ignoreRule(IgnoreKind::nickname, "n" + std::to_string(i)));
    rules[0].id = "AAAAAAAA-0000-4000-8000-000000000000";  // upper case passes
    EXPECT_TRUE(IgnoreRule::validate(rules));
    rules.push_back(ignoreRule(IgnoreKind::nickname, "extra"));
    auto tooMany = IgnoreRule::validate(rules);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().description, "Keep at most 128 unique ignore rules per network.");

    // Two rules are far below the limit, so it is the repeated ID that fails here; both faults
    // share one sentence.
    std::vector<IgnoreRule> repeated{rules[1], rules[1]};
    EXPECT_EQ(IgnoreRule::validate(repeated).error().description, "Keep at most 128 unique ignore rules per network.");
    std::vector<IgnoreRule> braces{rules[1]};
    // Replacing the first digit keeps the length at 36, so the ID is refused for the brace itself
    // and not for its size.
    braces[0].id = "{" + braces[0].id.substr(1);
    EXPECT_EQ(IgnoreRule::validate(braces).error().description, "Ignore rules require UUID identifiers.");
    // The ID is valid, so validation gets as far as the pattern, which would match everyone.
    std::vector<IgnoreRule> badPattern{ignoreRule(IgnoreKind::hostmask, "*!*@*")};
    EXPECT_EQ(IgnoreRule::validate(badPattern).error().description, hostmaskSentence);
}

TEST(IgnoreRuleTest, JSONKeepsKeyOrder) {
    auto made = ignoreRule(IgnoreKind::account, "acct", IgnoreAction::silence);
    // Comparing the serialized text, and not the parsed objects, is what pins the order of the
    // keys: id, kind, pattern, action.
    EXPECT_EQ(boost::json::serialize(made.toJSON()),
              R"({"id":")" + made.id + R"(","kind":"account","pattern":"acct","action":"silence"})");
}

}  // namespace
}  // namespace velkin::model
