/*
 * Checks how one IRCISupport object takes in successive 005 lines. The line helper wraps the
 * tokens as a server would and hands them to receive, which updates the object and returns an
 * Outcome; in these tests its flag is true only when the line leaves a different case mapping than
 * it found. The tests then read the object's fields, which carry over from one line to the next,
 * so the order of the calls within a test matters.
 */
#include "core/irc/IRCISupport.h"

#include <gtest/gtest.h>

using velkin::model::IRCCaseMapping;
using velkin::irc::IRCISupport;

namespace {

// One 005 line's parameters: our nickname, the tokens, the closing words.
IRCISupport::Outcome line(IRCISupport& support, std::initializer_list<const char*> tokens) {
    std::vector<std::string> parameters{"me"};
    parameters.insert(parameters.end(), tokens.begin(), tokens.end());
    parameters.emplace_back("are supported by this server");
    return support.receive(parameters);
}

TEST(IRCISupportTest, LaterLinesReplaceEarlierTokens) {
    IRCISupport support;
    line(support, {"PREFIX=(qaohv)~&@%+", "CHANMODES=beI,k,l,imnpst", "WHOX"});
    line(support, {"PREFIX=(ov)@+", "STATUSMSG=@+"});
    // PREFIX is replaced as a whole, not merged: q, a and h from the first line are gone.
    EXPECT_EQ(support.memberFeatures.prefixModes, (std::vector<std::string>{"o", "v"}));
    // The second line does not mention CHANMODES, so the first line's value stays. Group 0 is the
    // part before the first comma, here beI.
    EXPECT_EQ(support.memberFeatures.channelModeGroups[0], (std::set<std::string>{"b", "e", "I"}));
    EXPECT_TRUE(support.memberFeatures.whox);
    EXPECT_EQ(support.memberFeatures.statusMessagePrefixes.size(), 2u);

    // A leading minus withdraws a token and brings back its default, which need not be empty:
    // group 0 falls back to b alone.
    line(support, {"-WHOX", "-CHANMODES"});
    EXPECT_FALSE(support.memberFeatures.whox);
    EXPECT_EQ(support.memberFeatures.channelModeGroups[0], std::set<std::string>{"b"});
}

TEST(IRCISupportTest, DeniedClientTags) {
    IRCISupport support;
    line(support, {"CLIENTTAGDENY=*,-typing,,-reply"});
    // The empty item between the two commas is dropped.
    EXPECT_EQ(support.deniedClientTags, (std::set<std::string>{"*", "-typing", "-reply"}));
    // The star denies every tag and a leading minus exempts one, so typing and reply pass while
    // draft/react, which is not listed, is denied.
    EXPECT_FALSE(support.clientTagDenied("typing"));
    EXPECT_FALSE(support.clientTagDenied("reply"));
    EXPECT_TRUE(support.clientTagDenied("draft/react"));

    line(support, {"-CLIENTTAGDENY"});
    EXPECT_TRUE(support.deniedClientTags.empty());
    EXPECT_FALSE(support.clientTagDenied("draft/react"));

    line(support, {"CLIENTTAGDENY=typing", "CLIENTTAGDENY=draft/react"});  // the last token wins
    EXPECT_EQ(support.deniedClientTags, std::set<std::string>{"draft/react"});
    line(support, {"CLIENTTAGDENY="});
    EXPECT_TRUE(support.deniedClientTags.empty());
    // Fills the list again, so that the bare token on the next line has something to clear, just
    // as the empty value did above.
    line(support, {"CLIENTTAGDENY=typing"});
    line(support, {"CLIENTTAGDENY"});
    EXPECT_TRUE(support.deniedClientTags.empty());
}

TEST(IRCISupportTest, CaseMapping) {
    IRCISupport support;
    EXPECT_EQ(line(support, {"CASEMAPPING=ascii"}), IRCISupport::Outcome{true});
    EXPECT_EQ(support.caseMapping, IRCCaseMapping::ascii);
    EXPECT_EQ(line(support, {"CASEMAPPING=ascii"}), IRCISupport::Outcome{false});

    // Unknown values are ignored; the last valid token of the line wins.
    EXPECT_EQ(line(support, {"CASEMAPPING=rfc7613", "casemapping=rfc1459"}), IRCISupport::Outcome{false});
    // Still ascii: rfc7613 is no known value, and the lower-case token name is not recognised
    // although its value would be valid.
    EXPECT_EQ(support.caseMapping, IRCCaseMapping::ascii);
    EXPECT_EQ(line(support, {"CASEMAPPING=rfc1459", "CASEMAPPING=strict-rfc1459", "CASEMAPPING=bogus"}),
              IRCISupport::Outcome{true});
    // The trailing bogus value does not undo the valid one before it.
    EXPECT_EQ(support.caseMapping, IRCCaseMapping::strictRFC1459);
    // Going away and back within one line is no change.
    EXPECT_EQ(line(support, {"CASEMAPPING=ascii", "CASEMAPPING=strict-rfc1459"}), IRCISupport::Outcome{false});
}

TEST(IRCISupportTest, ValuesAreTakenAsWritten) {
    // ISUPPORT value escapes are not decoded: no token of interest needs them, and an
    // escaped value matches nothing.
    IRCISupport support;
    line(support, {"CASEMAPPING=\\x20ascii", "CLIENTTAGDENY=typing\\x20reply", "PREFIX=(ov)\\x40+"});
    EXPECT_EQ(support.caseMapping, IRCCaseMapping::rfc1459);
    // The value is one item, backslash included, and so does not equal typing.
    EXPECT_FALSE(support.clientTagDenied("typing"));
    EXPECT_EQ(support.memberFeatures.prefixModes, (std::vector<std::string>{"o", "v"}));
    EXPECT_EQ(support.memberFeatures.prefixSymbols, (std::vector<std::string>{"@", "+"}));
}

TEST(IRCISupportTest, LineWithoutTokensChangesNothing) {
    IRCISupport support;
    line(support, {"CASEMAPPING=ascii", "PREFIX=(qov)~@+"});
    // The copy is taken after values were set, so a reset to the defaults would show up as well as
    // a stray change.
    const auto before = support;
    EXPECT_EQ(line(support, {"NETWORK=Example", "MODES=4"}), IRCISupport::Outcome{false});
    EXPECT_EQ(support, before);
}

}  // namespace
