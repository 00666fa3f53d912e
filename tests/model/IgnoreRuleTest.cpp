#include "core/model/IgnoreRule.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::model {
namespace {

const std::string hostmaskSentence = "Enter a hostmask such as *!username@hostname. A mask cannot match everyone.";
const std::string accountSentence = "Enter one account name without spaces or wildcards.";

IgnoreRule ignoreRule(IgnoreKind kind, std::string pattern, IgnoreAction action = IgnoreAction::hide) {
    static int counter = 0;
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++counter);
    return IgnoreRule{id, kind, std::move(pattern), action};
}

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
            ASSERT_TRUE(normalised) << c.pattern << ": " << normalised.error().description;
            EXPECT_EQ(*normalised, *c.stored);
        } else {
            ASSERT_FALSE(normalised) << c.pattern;
            EXPECT_EQ(normalised.error().status, 400);
            EXPECT_EQ(normalised.error().description, c.sentence) << c.pattern;
        }
    }
    // A nickname pattern is refused with the nickname validator's own sentence.
    auto badNick = IgnoreRule::normalizedPattern("bad nick", IgnoreKind::nickname);
    ASSERT_FALSE(badNick);
    EXPECT_EQ(badNick.error().status, 400);
}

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

TEST(IgnoreRuleTest, MatchingFollowsKindAndCaseMapping) {
    auto brackets = ignoreRule(IgnoreKind::nickname, "maya[1]");
    EXPECT_TRUE(brackets.matches(user("MAYA{1}"), IRCCaseMapping::rfc1459));
    EXPECT_FALSE(brackets.matches(user("MAYA{1}"), IRCCaseMapping::ascii));
    EXPECT_TRUE(brackets.matches(user("Maya[1]"), IRCCaseMapping::ascii));

    auto account = ignoreRule(IgnoreKind::account, "mayaacct");
    EXPECT_TRUE(account.matches(user("x", {}, {}, "MayaAcct"), IRCCaseMapping::ascii));
    EXPECT_FALSE(account.matches(user("x"), IRCCaseMapping::ascii));
    EXPECT_FALSE(account.matches(user("x", {}, {}, "*"), IRCCaseMapping::ascii));

    auto mask = ignoreRule(IgnoreKind::hostmask, "m*!*@*.example");
    EXPECT_TRUE(mask.matches(user("Maya", "u", "Host.EXAMPLE"), IRCCaseMapping::rfc1459));
    EXPECT_FALSE(mask.matches(user("Maya", "u", std::nullopt), IRCCaseMapping::rfc1459));
    EXPECT_FALSE(mask.matches(user("bob", "u", "host.example"), IRCCaseMapping::rfc1459));
    EXPECT_FALSE(ignoreRule(IgnoreKind::hostmask, "broken").matches(user("broken"), IRCCaseMapping::ascii));
}

TEST(IgnoreRuleTest, HideBeatsSilenceWhateverTheOrder) {
    const auto maya = user("maya");
    std::vector<IgnoreRule> rules{ignoreRule(IgnoreKind::nickname, "maya", IgnoreAction::silence),
                                  ignoreRule(IgnoreKind::hostmask, "maya!*@*", IgnoreAction::hide)};
    EXPECT_EQ(IgnoreRule::actionFor(maya, rules, IRCCaseMapping::rfc1459), IgnoreAction::hide);
    rules.pop_back();
    EXPECT_EQ(IgnoreRule::actionFor(maya, rules, IRCCaseMapping::rfc1459), IgnoreAction::silence);
    EXPECT_EQ(IgnoreRule::actionFor(user("bob"), rules, IRCCaseMapping::rfc1459), std::nullopt);
    EXPECT_EQ(IgnoreRule::actionFor(maya, std::optional<std::vector<IgnoreRule>>{}, IRCCaseMapping::rfc1459),
              std::nullopt);
}

TEST(IgnoreRuleTest, ListsAreLimitedToUniqueUUIDsAndValidPatterns) {
    std::vector<IgnoreRule> rules;
    for (int i = 0; i < 128; ++i) rules.push_back(ignoreRule(IgnoreKind::nickname, "n" + std::to_string(i)));
    rules[0].id = "AAAAAAAA-0000-4000-8000-000000000000";  // upper case passes
    EXPECT_TRUE(IgnoreRule::validate(rules));
    rules.push_back(ignoreRule(IgnoreKind::nickname, "extra"));
    auto tooMany = IgnoreRule::validate(rules);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().description, "Keep at most 128 unique ignore rules per network.");

    std::vector<IgnoreRule> repeated{rules[1], rules[1]};
    EXPECT_EQ(IgnoreRule::validate(repeated).error().description, "Keep at most 128 unique ignore rules per network.");
    std::vector<IgnoreRule> braces{rules[1]};
    braces[0].id = "{" + braces[0].id.substr(1);
    EXPECT_EQ(IgnoreRule::validate(braces).error().description, "Ignore rules require UUID identifiers.");
    std::vector<IgnoreRule> badPattern{ignoreRule(IgnoreKind::hostmask, "*!*@*")};
    EXPECT_EQ(IgnoreRule::validate(badPattern).error().description, hostmaskSentence);
}

TEST(IgnoreRuleTest, JSONKeepsKeyOrder) {
    auto made = ignoreRule(IgnoreKind::account, "acct", IgnoreAction::silence);
    EXPECT_EQ(boost::json::serialize(made.toJSON()),
              R"({"id":")" + made.id + R"(","kind":"account","pattern":"acct","action":"silence"})");
}

}  // namespace
}  // namespace velkin::model
